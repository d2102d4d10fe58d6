// The standard note icons: each a group of filled and stroked paths drawn
// in a 4000-unit artwork space (y up) and mapped into the unit square,
// whose accent-coloured parts can be repainted in the annotation's colour.
#include <string>

#include "annotationsimpl.h"
#include "dombrush.h"
#include "domcolorspace.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplerror.h"

namespace TulnOrvo {

namespace {

// Location string handed to throwKPLError together with __LINE__ when a node can't be created.
const char* const kPlace = "tulnorvo\\pdfobjects";
using Matrix = KPL::CTransformMatrix<double>;

// The RGB and gray variants of black and white paint the same extremes but build the colour in
// different device colour spaces. isIconAccentBrush leaves both kinds alone, so only eAccent parts
// get repainted.
enum IconPaint { eAccent, eBlackRGB, eBlackGray, eWhiteRGB, eWhiteGray };

// One drawing step. A fill entry gives just the first three fields. It must leave tx and ty at 0,
// because buildIcon subtracts them from the geometry of each path but adds them back, as a node
// transform, for strokes alone.
struct IconPath {
    bool stroked;
    IconPaint paint;
    const char* path;
    // Measured after the 0.12 artwork scale, not in artwork units: a thickness of 20 covers about
    // 20 / 0.12 = 167 artwork units.
    double thickness = 1;
    int32_t join = KPL::eDOMLineJoinMiter;
    int32_t cap = KPL::eDOMLineCapFlat;
    double tx = 0, ty = 0;
};

// Entries are painted in array order, later ones on top. The outline repeats the balloon's path
// data so the black edge straddles the fill's border; change both strings together. The last entry
// holds three separate squares in one path.
const IconPath kComment[] = {
    {false, eAccent, "M 433.5,2025.73584 L 433.5,3300 L 700,3566.5 L 3300,3566.5 L 3566.5,3300 L 3566.5,1300 L 3300,1033 L 1600,1033 L 900,433.5 L 1100,1033 L 700,1033 L 433.5,1300 Z"},
    {true, eBlackRGB, "M 433.5,2025.73584 L 433.5,3300 L 700,3566.5 L 3300,3566.5 L 3566.5,3300 L 3566.5,1300 L 3300,1033 L 1600,1033 L 900,433.5 L 1100,1033 L 700,1033 L 433.5,1300 Z", 20, 0, 0, 51.999998, 243.068306},
    {false, eBlackRGB, "M 3041.833252,2053.425049 L 2691.833252,2053.425049 L 2691.833252,2403.425049 L 3041.833252,2403.425049 Z M 2175.166585,2053.425049 L 1825.166585,2053.425049 L 1825.166585,2403.425049 L 2175.166585,2403.425049 Z M 1308.499918,2053.425049 L 958.499918,2053.425049 L 958.499918,2403.425049 L 1308.499918,2403.425049 Z"},
};
// The black border is one path with two contours running in opposite directions. Under the nonzero
// rule that buildIcon selects, the opposite winding leaves the middle open; reversing one contour
// would fill it and hide the accent hexagon underneath.
const IconPath kHelp[] = {
    {false, eAccent, "M 1176.465088,505.554199 L 2882.460572,539.574945 L 3705.995484,2034.020746 L 2823.534912,3494.445801 L 1117.539428,3460.425055 L 294.004516,1965.979254 Z"},
    {false, eBlackRGB, "M 3035.30835,3725.166504 L 1023.616157,3759.186584 L -11.692193,2034.02008 L 964.69165,274.833496 L 2976.383843,240.813416 L 4011.692193,1965.97992 Z M 1176.465088,505.554199 L 294.004516,1965.979254 L 1117.539428,3460.425055 L 2823.534912,3494.445801 L 3705.995484,2034.020746 L 2882.460572,539.574945 Z"},
    {false, eBlackRGB, "M 2324.533447,1025.800049 L 2324.533447,1350 L 1675.466553,1350 L 1675.466553,1025.800049 Z M 1750,1550 L 2250,1550 L 2250,1900 L 2750,2300 L 2750,2800 L 2400,3150 L 1600,3150 L 1250,2800 L 1250,2500 L 1700,2500 L 1700,2650 L 1850,2750 L 2150,2750 L 2300,2600 L 2300,2450 L 1750,2000 Z"},
};
// The two small boxes must follow the frame, since the right one (x 3300 to 3500) lies over the
// frame's right bar, which starts at x 3296. Each box is a white fill followed by a black outline
// of the same path, so the fill can't cover its own edge.
const IconPath kInsert[] = {
    {false, eAccent, "M 836.242493,1343.900024 L 2000,3300 L 3163.757507,1343.900024 L 2600,1343.900024 L 2000,2400 L 1400,1343.900024 Z"},
    {false, eBlackRGB, "M 503.583374,3677.944336 L 3496.416626,3677.944336 L 3496.416626,322.055664 L 503.583374,322.055664 Z M 703.583374,3477.944336 L 703.583374,522.055664 L 3296.416626,522.055664 L 3296.416626,3477.944336 Z"},
    {false, eWhiteRGB, "M 2500,2700 L 3300,2700 L 3300,2950 L 2500,2950 Z"},
    {true, eBlackRGB, "M 2500,2700 L 3300,2700 L 3300,2950 L 2500,2950 Z", 17, 0, 2, 301.999997, 279.000016},
    {false, eWhiteRGB, "M 3300,2700 L 3500,2700 L 3500,2950 L 3300,2950 Z"},
    {true, eBlackRGB, "M 3300,2700 L 3500,2700 L 3500,2950 L 3300,2950 Z", 17, 0, 2, 360.5, 279.000016},
    {true, eBlackRGB, "M 2500,2825 L 2100,2825", 17, 0, 2, 307.500017, 182.500003},
};
const IconPath kKey[] = {
    {false, eAccent, "M 2892.715088,3162.424072 L 3500,2555 L 2892.715088,1948 L 2600,2240 L 1000,640 L 700,940 L 900,1140 L 700,1340 L 900,1540 L 1100,1340 L 2300,2540 L 2285,2555 Z"},
    {true, eBlackRGB, "M 2892.715088,3162.424072 L 3500,2555 L 2892.715088,1948 L 2600,2240 L 1000,640 L 700,940 L 900,1140 L 700,1340 L 900,1540 L 1100,1340 L 2300,2540 L 2285,2555 Z", 20, 0, 0, 347.10582, 379.470899},
};
// The six rules sit 500 units apart in y. They end at x 3746, past the frame's inner edge at 3713,
// so they run into the right bar without a gap.
const IconPath kNewParagraph[] = {
    {false, eAccent, "M 819.575806,1260.56665 L 819.575806,3260.56665 L 1900,2260.56665 Z"},
    {false, eBlackRGB, "M 486.916687,3594.61084 L 3913.083313,3594.61084 L 3913.083313,405.38916 L 486.916687,405.38916 Z M 686.916687,3394.61084 L 686.916687,605.38916 L 3713.083313,605.38916 L 3713.083313,3394.61084 Z"},
    {true, eBlackRGB, "M 2287.666748,2187.666748 L 3746,2187.666748", 22.7549991607666, 2, 2, 274.500016, 262.500016},
    {true, eBlackRGB, "M 2287.666748,2687.666748 L 3746,2687.666748", 22.7549991607666, 2, 2, 274.500016, 262.500016},
    {true, eBlackRGB, "M 2287.666748,3187.666748 L 3746,3187.666748", 22.7549991607666, 2, 2, 274.500016, 262.500016},
    {true, eBlackRGB, "M 2287.666748,1687.666748 L 3746,1687.666748", 22.7549991607666, 2, 2, 274.500016, 262.500016},
    {true, eBlackRGB, "M 2287.666748,1187.666748 L 3746,1187.666748", 22.7549991607666, 2, 2, 274.500016, 262.500016},
    {true, eBlackRGB, "M 2287.666748,687.666748 L 3746,687.666748", 22.7549991607666, 2, 2, 274.500016, 262.500016},
};
// The accent page spans 650 to 3350 in x inside a frame opening of 600 to 3400, which leaves a
// 50-unit unpainted gap. The white shapes come after the page so they show on it, and the black
// text lines come last so they cross over the white.
const IconPath kNote[] = {
    {false, eBlackGray, "M 500,300 L 3500,300 L 3500,3700 L 500,3700 Z M 600,400 L 600,3600 L 3400,3600 L 3400,400 Z"},
    {false, eAccent, "M 650,450 L 3350,450 L 3350,3550 L 650,3550 Z"},
    {false, eWhiteGray, "M 3152.34668,2529.805176 L 3352.34668,2729.805176 L 2252.34668,3329.805176 L 2052.34668,3129.805176 Z"},
    {false, eWhiteGray, "M 3277.509033,2688.164062 L 3377.509033,2588.164062 L 3477.509033,2888.164062 Z"},
    {false, eWhiteGray, "M 2900,450 L 3350,450 L 3350,900 Z"},
    {false, eBlackGray, "M 1802.72583,2334.094971 L 3000,2334.094971 L 3000,2454.094971 L 1802.72583,2454.094971 Z"},
    {false, eBlackGray, "M 1802.939941,2791.77417 L 3000,2791.77417 L 3000,2911.77417 L 1802.939941,2911.77417 Z"},
    {false, eBlackGray, "M 1577.018311,1877.105103 L 3000,1877.105103 L 3000,1997.105103 L 1577.018311,1997.105103 Z"},
    {false, eBlackGray, "M 1436.757568,1419.410034 L 3000,1419.410034 L 3000,1539.410034 L 1436.757568,1539.410034 Z"},
};
const IconPath kParagraph[] = {
    {false, eAccent, "M 2186.606689,608.5 L 2486.606689,608.5 L 2486.606689,3100 L 2786.606689,3100 L 2786.606689,3400 L 1386.606689,3400 L 900,3150 L 800,2700 L 900,2250 L 1386.606689,2000 L 1586.606689,2000 L 1586.606689,608.5 L 1886.606689,608.5 L 1886.606689,3100 L 2186.606689,3100 Z"},
    {true, eBlackGray, "M 2186.606689,608.5 L 2486.606689,608.5 L 2486.606689,3100 L 2786.606689,3100 L 2786.606689,3400 L 1386.606689,3400 L 900,3150 L 800,2700 L 900,2250 L 1386.606689,2000 L 1586.606689,2000 L 1586.606689,608.5 L 1886.606689,608.5 L 1886.606689,3100 L 2186.606689,3100 Z", 20, 2, 0, 262.372808, 72.999999},
};

// Non-owning view of one of the static path arrays above, with its length.
struct IconTable {
    const char* name;
    const IconPath* paths;
    size_t count;
};

// N is deduced from the array argument, so the count follows the array when paths are added or
// removed.
template <size_t N>
constexpr IconTable table(const char* name, const IconPath (&paths)[N]) {
    return IconTable{name, paths, N};
}

// The order matters: the create...Icon functions below pick their icon by position, so inserting
// or moving an entry means renumbering them.
const IconTable kIcons[] = {
    table("Comment", kComment), table("Help", kHelp),   table("Insert", kInsert),       table("Key", kKey),
    table("NewParagraph", kNewParagraph), table("Note", kNote), table("Paragraph", kParagraph),
};

// Builds a new solid brush for each call. The switch has no default, so a new IconPaint value
// needs its own case or color stays null.
KPL::shared_ptr<KPL::IDOMBrush> paintBrush(KPL::IKPLClassFactory* f, IconPaint paint) {
    KPL::shared_ptr<KPL::IDOMColor> color;
    switch (paint) {
        case eAccent:
            // The accent must be neither pure black nor pure white, and must be in device RGB or
            // gray, or isIconAccentBrush won't find it. (1, 0.667, 0) passes because its
            // components are not all 0 and not all 1.
            color = KPL::IDOMColor::createWith3Components(f, KPL::IDOMColorSpaceDeviceRGB::create(f), 1, 1.0, 0.667, 0);
            break;
        case eBlackRGB:
        case eWhiteRGB: {
            const double v = paint == eWhiteRGB ? 1 : 0;
            color = KPL::IDOMColor::createWith3Components(f, KPL::IDOMColorSpaceDeviceRGB::create(f), 1, v, v, v);
            break;
        }
        case eBlackGray:
        case eWhiteGray:
            color = KPL::IDOMColor::createWith1Component(f, KPL::IDOMColorSpaceDeviceGray::create(f), 1,
                                                         paint == eWhiteGray ? 1 : 0);
            break;
    }
    return KPL::IDOMSolidColorBrush::create(f, color, 1.0f);
}

// Returns a fresh tree on each call: outer group, inner group, then one path node per table entry
// in painting order. Callers can therefore repaint the result without touching other icons.
KPL::shared_ptr<KPL::IDOMNode> buildIcon(KPL::IKPLClassFactory* f, const IconTable& icon) {
    KPL::shared_ptr<KPL::IDOMGroup> outer =
        KPL::IDOMGroup::create(f, Matrix(0.001262, 0, 0, 0.001262, 0.082314, 0.068091), nullptr);
    // The negative y scale turns the y-up artwork into y-down. With the outer group, the note
    // frame's bottom-left corner (500, 300) becomes (59.98, 35.98) after the path matrix, (79.97,
    // 618.69) here, and about (0.183, 0.849) in the unit square. Its top edge, y 3700, ends at
    // about 0.162.
    KPL::shared_ptr<KPL::IDOMGroup> inner = KPL::IDOMGroup::create(f, Matrix(1.333333, 0, 0, -1.333333, 0, 666.666667), nullptr);
    for (size_t i = 0; i < icon.count; ++i) {
        const IconPath& p = icon.paths[i];
        // Strokes are offset by their node translation so that their points land where a fill's do.
        const double ox = p.tx + 0.020004, oy = p.ty + 0.020004;
        // Declared inside the loop so that a stroke's settings don't carry over to the next path.
        KPL::IDOMPathNode::Data data;
        // The F1 prefix selects the nonzero fill rule, which the frame-shaped paths rely on for
        // their openings.
        data.geometry = KPL::IDOMPathGeometry::createFromAbbreviatedSyntax(f, std::string("F1 ") + p.path,
                                                                           Matrix(0.12, 0, 0, 0.12, -ox, -oy));
        data.miterLimit = 10;
        if (p.stroked) {
            data.stroke = paintBrush(f, p.paint);
            data.strokeThickness = p.thickness;
            data.lineJoin = p.join;
            data.startLineCap = data.endLineCap = data.dashCap = p.cap;
            data.strokeMode = 1;
            // Puts back the shift taken out of the geometry. For the Comment outline, x 433.5
            // scales to 52.02, drops to about 0 after subtracting 51.999998 + 0.020004, and
            // returns to 51.999996 here, exactly where the matching fill has it.
            data.transform = Matrix(1, 0, 0, 1, p.tx, p.ty);
        } else {
            data.fill = paintBrush(f, p.paint);
            data.strokeThickness = 1;
        }
        KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::createInstance<KPL::IDOMPathNode>(f, &data);
        if (!node) KPL::throwKPLError(KPL::KPL_ERR_DOM_CREATE, kPlace, __LINE__);
        node->setFillOverprint(false);
        node->setStrokeOverprint(false);
        node->setOverprintMode(false);
        node->setStrokeAdjust(p.stroked);
        node->setRenderingIntent(1);
        inner->appendChild(node);
    }
    outer->appendChild(inner);
    return outer;
}

}  // namespace

KPL::shared_ptr<KPL::IDOMNode> createCommentIcon(KPL::IKPLClassFactory* f) { return buildIcon(f, kIcons[0]); }
KPL::shared_ptr<KPL::IDOMNode> createHelpIcon(KPL::IKPLClassFactory* f) { return buildIcon(f, kIcons[1]); }
KPL::shared_ptr<KPL::IDOMNode> createInsertIcon(KPL::IKPLClassFactory* f) { return buildIcon(f, kIcons[2]); }
KPL::shared_ptr<KPL::IDOMNode> createKeyIcon(KPL::IKPLClassFactory* f) { return buildIcon(f, kIcons[3]); }
KPL::shared_ptr<KPL::IDOMNode> createNewParagraphIcon(KPL::IKPLClassFactory* f) { return buildIcon(f, kIcons[4]); }
KPL::shared_ptr<KPL::IDOMNode> createNoteIcon(KPL::IKPLClassFactory* f) { return buildIcon(f, kIcons[5]); }
KPL::shared_ptr<KPL::IDOMNode> createParagraphIcon(KPL::IKPLClassFactory* f) { return buildIcon(f, kIcons[6]); }

// Matches the name exactly, including case, and returns null for any other name, the empty one
// included. A new icon needs a kIcons entry, a create function and a row in this table.
KPL::shared_ptr<KPL::IDOMNode> createTextAnnotationIcon(KPL::IKPLClassFactory* factory, std::string_view name) {
    using Builder = KPL::shared_ptr<KPL::IDOMNode> (*)(KPL::IKPLClassFactory*);
    static const struct {
        const char* name;
        Builder build;
    } kBuilders[] = {{"Comment", createCommentIcon},         {"Help", createHelpIcon},
                     {"Insert", createInsertIcon},           {"Key", createKeyIcon},
                     {"NewParagraph", createNewParagraphIcon}, {"Note", createNoteIcon},
                     {"Paragraph", createParagraphIcon}};
    for (const auto& b : kBuilders)
        if (name == b.name) return b.build(factory);
    return nullptr;
}

// Recognises the accent by exclusion: any solid device RGB or gray colour other than pure black or
// white counts, so a mid-gray would too. A null or non-solid brush gives false, as does any other
// colour space.
bool isIconAccentBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    auto* solid = dynamic_cast<KPL::IDOMSolidColorBrush*>(brush.get());
    if (!solid) return false;
    const KPL::shared_ptr<KPL::IDOMColor> color = solid->getColor();
    if (!color) return false;
    const int32_t type = color->getColorSpace()->getColorSpaceType();
    if (type == KPL::eDOMColorSpaceDeviceRGB) {
        const float r = color->getComponent(0), g = color->getComponent(1), b = color->getComponent(2);
        // Exact float comparison works because 0 and 1 are represented exactly.
        return !((r == 0 && g == 0 && b == 0) || (r == 1 && g == 1 && b == 1));
    }
    if (type == KPL::eDOMColorSpaceDeviceGray) {
        const float v = color->getComponent(0);
        return v != 0 && v != 1;
    }
    return false;
}

// Builds the icon in its default colours, then swaps the accent brushes. Returns null for an
// unknown name. A null colour does not keep the default orange: it removes the paint from the
// accent parts and leaves the black and white ones.
KPL::shared_ptr<KPL::IDOMNode> createColoredTextAnnotationIcon(KPL::IKPLClassFactory* factory, std::string_view name,
                                                               const KPL::shared_ptr<KPL::IDOMColor>& color) {
    KPL::shared_ptr<KPL::IDOMNode> icon = createTextAnnotationIcon(factory, name);
    if (!icon) return nullptr;
    KPL::DOMNodeVector paths;
    // The paths sit two levels down, under the outer and inner groups, so they are not direct
    // children of icon.
    icon->findChildrenOfType(KPL::eDOMPathNode, paths, false);
    // One brush object is shared by all repainted paths, and the colour is used in whatever colour
    // space it came in.
    const KPL::shared_ptr<KPL::IDOMBrush> replacement =
        color ? KPL::shared_ptr<KPL::IDOMBrush>(KPL::IDOMSolidColorBrush::create(factory, color, 1.0f)) : nullptr;
    for (const KPL::shared_ptr<KPL::IDOMNode>& n : paths) {
        auto* path = dynamic_cast<KPL::IDOMPathNode*>(n.get());
        if (!path) continue;
        // Fill and stroke are tested separately, so a black outline survives when the fill beneath
        // it is repainted.
        if (isIconAccentBrush(path->getFill())) path->setFill(replacement);
        if (isIconAccentBrush(path->getStroke())) path->setStroke(replacement);
    }
    return icon;
}

KPL::shared_ptr<KPL::IDOMNode> createStandardIcon(KPL::IKPLClassFactory* factory, std::string_view name,
                                                  const KPL::shared_ptr<KPL::IDOMColor>& color) {
    return createColoredTextAnnotationIcon(factory, name, color);
}

}  // namespace TulnOrvo

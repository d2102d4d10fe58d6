// The XMP element tree: node operations, the tree walks and the strict filter.
#include "xmptesthelpers.h"

namespace KPL::test {
namespace {

using Node = CXmp::Node;

Node node(const char* ns, const char* name, const char* text = "") { return CXmp::createNode(ns, name, text); }

Node descriptionWith(std::initializer_list<Node> properties) {
    Node d = node(xmpns::rdf, "Description");
    for (const Node& p : properties) d->appendChild(p);
    return d;
}

// Joins the local names of the direct children with single spaces. Namespaces are left out, so
// equal names from two namespaces look the same here, and a null child must not be present because
// each one is dereferenced.
std::string names(const Node& n) {
    std::string out;
    for (const Node& c : n->children) out += (out.empty() ? "" : " ") + std::string(c->name);
    return out;
}

TEST(XmpTree, NodeOperations) {
    Node n = node("ns", "e");
    n->setAttribute("ns", "a", "1");
    n->setAttribute("other", "b", "x");
    // An attribute is identified by namespace and name together. This call hits the existing "a"
    // and changes its value, while the next one has the same name in ns2 and adds an entry, which
    // makes three and not four.
    n->setAttribute("ns", "a", "2");
    n->setAttribute("ns2", "a", "3");
    ASSERT_EQ(n->attributes.size(), 3u);
    EXPECT_EQ(n->attributes[0].value, "2");  // replaced in its place
    EXPECT_EQ(n->attributes[2].ns, "ns2");
    for (const char* c : {"a", "b", "c"}) n->appendChild(node("ns", c));
    // With three children the valid indexes end at 2, so 3 is refused and the list stays as it
    // was.
    EXPECT_FALSE(n->removeChildAt(3));
    EXPECT_EQ(names(n), "a b c");
    EXPECT_TRUE(n->removeChildAt(1));
    EXPECT_EQ(names(n), "a c");
    EXPECT_TRUE(n->removeChildAt(-5));  // 0 or less: the first child
    EXPECT_EQ(names(n), "c");
    EXPECT_TRUE(n->removeChildAt(0));
    // The list is empty by now, so even the rule that maps 0 or less to the first child has
    // nothing to remove.
    EXPECT_FALSE(n->removeChildAt(0));
}

TEST(XmpTree, FindAndFindOrCreate) {
    Node rdf = node(xmpns::rdf, "RDF");
    EXPECT_EQ(CXmp::findNode(rdf, xmpns::rdf, "RDF"), rdf);  // the start node itself
    EXPECT_EQ(CXmp::findNode(nullptr, xmpns::rdf, "RDF"), nullptr);
    // The empty step ends the path. The third field is the xml:lang value a step asks for, and
    // null asks for none, which is why the created Description has no attributes and the title has
    // exactly one.
    const XMPPathStep path[] = {{xmpns::rdf, "Description", nullptr}, {xmpns::dc, "title", "x-default"}, {}};
    Node title;
    ASSERT_TRUE(CXmp::findOrCreatePath(path, rdf, title));
    ASSERT_EQ(rdf->children.size(), 1u);
    EXPECT_TRUE(rdf->children[0]->attributes.empty());
    EXPECT_EQ(title->ns, xmpns::dc);
    ASSERT_EQ(title->attributes.size(), 1u);
    EXPECT_EQ(title->attributes[0].ns, xmpns::xml);
    EXPECT_EQ(title->attributes[0].name, "lang");
    EXPECT_EQ(title->attributes[0].value, "x-default");
    Node again;
    // The second run must find the nodes the first one made. A duplicate would show in the child
    // counts below, which stay at 1 on both levels.
    ASSERT_TRUE(CXmp::findOrCreatePath(path, rdf, again));
    EXPECT_EQ(again, title);
    EXPECT_EQ(rdf->children.size(), 1u);
    EXPECT_EQ(rdf->children[0]->children.size(), 1u);
    // A null path fails and also resets the output, which still held the title from the run
    // before.
    EXPECT_FALSE(CXmp::findOrCreatePath(nullptr, rdf, again));
    EXPECT_EQ(again, nullptr);
    // Pre-order: the first match in document order, depth first.
    Node a = descriptionWith({node("n", "x", "deep")});
    Node b = descriptionWith({node("n", "y"), node("n", "x", "second")});
    rdf->appendChild(a);
    rdf->appendChild(b);
    EXPECT_EQ(CXmp::findNode(rdf, "n", "x")->text, "deep");
}

TEST(XmpTree, RemoveAndRename) {
    Node rdf = node(xmpns::rdf, "RDF");
    rdf->appendChild(descriptionWith({node(xmpns::pdfaid, "part"), node(xmpns::pdf, "Trapped"), node(xmpns::pdf, "Producer")}));
    rdf->appendChild(descriptionWith({node(xmpns::pdfaid, "conformance"), node(xmpns::dc, "title")}));
    Node doc = node("", "");
    doc->appendChild(rdf);
    // A null name matches every element of the namespace, at any depth below the start node. Both
    // pdfaid elements go, although they sit in different descriptions.
    CXmp::removeNodes(doc, xmpns::pdfaid, nullptr);
    EXPECT_EQ(names(rdf), "Description Description");
    EXPECT_EQ(names(rdf->children[0]), "Trapped Producer");
    EXPECT_EQ(names(rdf->children[1]), "title");
    // With a name given, only that element goes, and Producer from the same namespace stays.
    CXmp::removeNodes(doc, xmpns::pdf, "Trapped");
    EXPECT_EQ(names(rdf->children[0]), "Producer");
    EXPECT_EQ(errorOf([] { CXmp::removeNodes(nullptr, "n", nullptr); }), KPL_ERR_UNDEFINED);
    // A null child fails the walk and leaves every child in place.
    Node holed = descriptionWith({node(xmpns::pdf, "Trapped"), node(xmpns::dc, "title")});
    // The null child comes after the matching Trapped, so the test catches a walk that removes
    // matches before it has checked all the children.
    holed->appendChild(nullptr);
    EXPECT_EQ(errorOf([&] { CXmp::removeNodes(holed, xmpns::pdf, nullptr); }), KPL_ERR_UNDEFINED);
    ASSERT_EQ(holed->children.size(), 3u);
    EXPECT_TRUE(holed->children[0] && holed->children[1]);

    // Only the exact URI is renamed, in elements and attributes; values stay.
    Node tree = descriptionWith({node(xmpns::pdfaidNoSlash, "part"), node(xmpns::pdfaid, "conformance")});
    // The old URI is used both as the attribute's namespace and as its value, so that one
    // attribute shows what is renamed and what is left alone.
    tree->children[1]->setAttribute(xmpns::pdfaidNoSlash, "q", xmpns::pdfaidNoSlash);
    CXmp::renameNamespace(tree, xmpns::pdfaidNoSlash, xmpns::pdfaid);
    EXPECT_EQ(tree->children[0]->ns, xmpns::pdfaid);
    EXPECT_EQ(tree->children[1]->ns, xmpns::pdfaid);
    EXPECT_EQ(tree->children[1]->attributes[0].ns, xmpns::pdfaid);
    EXPECT_EQ(tree->children[1]->attributes[0].value, xmpns::pdfaidNoSlash);
}

TEST(XmpTree, FindRdfAndEmptyDescriptions) {
    Node doc = node("", "");
    Node meta = node(xmpns::x, "xmpmeta");
    doc->appendChild(meta);
    Node rdf = node(xmpns::rdf, "RDF");
    meta->appendChild(rdf);
    Node found;
    ASSERT_TRUE(CXmp::findRDF(doc, found));
    EXPECT_EQ(found, rdf);
    ASSERT_TRUE(CXmp::findRDF(meta, found));  // a named node is its own candidate
    // A second RDF beside the first makes the result ambiguous, and findRDF then fails just as it
    // does below when there is none.
    meta->appendChild(node(xmpns::rdf, "RDF"));
    EXPECT_FALSE(CXmp::findRDF(doc, found));
    EXPECT_FALSE(CXmp::findRDF(node("", ""), found));

    // A Description that has attributes but no children still counts as empty. Of the four
    // children added here, the first and third go. The titled one stays, and so does the childless
    // urn:c one, because its namespace is not rdf.
    Node onlyAttributes = node(xmpns::rdf, "Description");
    onlyAttributes->setAttribute(xmpns::rdf, "about", "");
    rdf->appendChild(onlyAttributes);
    rdf->appendChild(descriptionWith({node(xmpns::dc, "title")}));
    rdf->appendChild(node(xmpns::rdf, "Description"));
    rdf->appendChild(node("urn:c", "Description"));
    CXmp::removeEmptyDescriptions(rdf);
    EXPECT_EQ(names(rdf), "Description Description");
    // The names alone cannot tell the descriptions apart, so the child count proves that the
    // titled one is now first.
    EXPECT_EQ(rdf->children[0]->children.size(), 1u);
    EXPECT_EQ(errorOf([] { CXmp::removeEmptyDescriptions(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST(XmpTree, TheStrictFilter) {
    // The table sizes are pinned, so an entry added or lost by accident fails here. A deliberate
    // change to a table needs a new number.
    EXPECT_EQ(xmpPdfaNamespaces().size(), 12u);
    EXPECT_EQ(xmpStandardNamespaces().size(), 14u);
    EXPECT_EQ(xmpKnownProperties().size(), 269u);
    Node creator = node(xmpns::dc, "creator");
    Node seq = node(xmpns::rdf, "Seq");
    seq->appendChild(node("urn:c", "odd"));  // inside a kept property: not examined
    creator->appendChild(seq);
    Node rdf = node(xmpns::rdf, "RDF");
    rdf->appendChild(descriptionWith({node(xmpns::dc, "title"), node(xmpns::xmp, "CreatorTool"),
                                      node(xmpns::pdfaid, "part"), node("urn:c", "custom"), creator}));
    // LensModel is dropped although FNumber from the same namespace is kept, so exif is checked by
    // property name. AnythingAtAll passes because the pdf namespace is accepted whatever the name.
    rdf->appendChild(descriptionWith({node(xmpns::exif, "FNumber"), node(xmpns::exif, "LensModel"),
                                      node(xmpns::pdf, "AnythingAtAll"), node(xmpns::pdfe, "ISO_PDFEVersion")}));
    // Its only property is dropped, and the emptied Description goes with it, which leaves three
    // of the four.
    rdf->appendChild(descriptionWith({node("urn:c", "only")}));
    // Ten namespaces each give one known property. The last two of the twelve are dropped: "Album"
    // differs from the known "album" only in case, and the xmpGImg image is not accepted at this
    // level.
    rdf->appendChild(descriptionWith({node(xmpns::xmpDM, "album"), node(xmpns::tiff, "Make"), node(xmpns::crs, "Tint"),
                                      node(xmpns::photoshop, "City"), node(xmpns::xmpMM, "DocumentID"),
                                      node(xmpns::xmpTPg, "Fonts"), node(xmpns::aux, "Lens"), node(xmpns::xmpBJ, "JobRef"),
                                      node(xmpns::xmpidq, "Scheme"), node(xmpns::xmpRights, "Owner"),
                                      node(xmpns::xmpDM, "Album"), node(xmpns::xmpGImg, "image")}));
    CXmp::filterKnownProperties(rdf);
    ASSERT_EQ(rdf->children.size(), 3u);
    EXPECT_EQ(names(rdf->children[0]), "title CreatorTool part creator");
    // Child 3 is the creator, and its Seq still holds the urn:c element, so the filter stops at
    // the property level.
    EXPECT_EQ(rdf->children[0]->children[3]->children[0]->children.size(), 1u);
    EXPECT_EQ(names(rdf->children[1]), "FNumber AnythingAtAll ISO_PDFEVersion");
    EXPECT_EQ(names(rdf->children[2]), "album Make Tint City DocumentID Fonts Lens JobRef Scheme Owner");
    EXPECT_EQ(errorOf([] { CXmp::filterKnownProperties(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
}

}  // namespace
}  // namespace KPL::test

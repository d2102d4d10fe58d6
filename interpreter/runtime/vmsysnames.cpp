// The system names in index order, and the binary-token system-name table.
// Generated table: each index is fixed; do not reorder.
#include "vmnames.h"

const char* const kVmSystemNames[kVmSystemNameCount] = {
    ".notdef", "space", "exclam", "quotedbl", "numbersign", "dollar", "percent", "ampersand",  // 0
    "quoteright", "parenleft", "parenright", "asterisk", "plus", "comma", "hyphen", "period",  // 8
    "slash", "zero", "one", "two", "three", "four", "five", "six",  // 16
    "seven", "eight", "nine", "colon", "semicolon", "less", "equal", "greater",  // 24
    "question", "at", "A", "B", "C", "D", "E", "F",  // 32
    "G", "H", "I", "J", "K", "L", "M", "N",  // 40
    "O", "P", "Q", "R", "S", "T", "U", "V",  // 48
    "W", "X", "Y", "Z", "bracketleft", "backslash", "bracketright", "asciicircum",  // 56
    "underscore", "quoteleft", "a", "b", "c", "d", "e", "f",  // 64
    "g", "h", "i", "j", "k", "l", "m", "n",  // 72
    "o", "p", "q", "r", "s", "t", "u", "v",  // 80
    "w", "x", "y", "z", "braceleft", "bar", "braceright", "asciitilde",  // 88
    "exclamdown", "cent", "sterling", "fraction", "yen", "florin", "section", "currency",  // 96
    "quotesingle", "quotedblleft", "guillemotleft", "guilsinglleft", "guilsinglright", "fi", "fl", "endash",  // 104
    "dagger", "daggerdbl", "periodcentered", "paragraph", "bullet", "quotesinglbase", "quotedblbase", "quotedblright",  // 112
    "guillemotright", "ellipsis", "perthousand", "questiondown", "grave", "acute", "circumflex", "tilde",  // 120
    "macron", "breve", "dotaccent", "dieresis", "ring", "cedilla", "hungarumlaut", "ogonek",  // 128
    "caron", "emdash", "AE", "ordfeminine", "Lslash", "Oslash", "OE", "ordmasculine",  // 136
    "ae", "dotlessi", "lslash", "oslash", "oe", "germandbls", "onesuperior", "logicalnot",  // 144
    "mu", "trademark", "Eth", "onehalf", "plusminus", "Thorn", "onequarter", "divide",  // 152
    "brokenbar", "degree", "thorn", "threequarters", "twosuperior", "registered", "minus", "eth",  // 160
    "multiply", "threesuperior", "copyright", "Aacute", "Acircumflex", "Adieresis", "Agrave", "Aring",  // 168
    "Atilde", "Ccedilla", "Eacute", "Ecircumflex", "Edieresis", "Egrave", "Iacute", "Icircumflex",  // 176
    "Idieresis", "Igrave", "Ntilde", "Oacute", "Ocircumflex", "Odieresis", "Ograve", "Otilde",  // 184
    "Scaron", "Uacute", "Ucircumflex", "Udieresis", "Ugrave", "Yacute", "Ydieresis", "Zcaron",  // 192
    "aacute", "acircumflex", "adieresis", "agrave", "aring", "atilde", "ccedilla", "eacute",  // 200
    "ecircumflex", "edieresis", "egrave", "iacute", "icircumflex", "idieresis", "igrave", "ntilde",  // 208
    "oacute", "ocircumflex", "odieresis", "ograve", "otilde", "scaron", "uacute", "ucircumflex",  // 216
    "udieresis", "ugrave", "yacute", "ydieresis", "zcaron", "exclamsmall", "Hungarumlautsmall", "dollaroldstyle",  // 224
    "dollarsuperior", "ampersandsmall", "Acutesmall", "parenleftsuperior", "parenrightsuperior", "twodotenleader", "onedotenleader", "zerooldstyle",  // 232
    "oneoldstyle", "twooldstyle", "threeoldstyle", "fouroldstyle", "fiveoldstyle", "sixoldstyle", "sevenoldstyle", "eightoldstyle",  // 240
    "nineoldstyle", "commasuperior", "threequartersemdash", "periodsuperior", "questionsmall", "asuperior", "bsuperior", "centsuperior",  // 248
    "dsuperior", "esuperior", "isuperior", "lsuperior", "msuperior", "nsuperior", "osuperior", "rsuperior",  // 256
    "ssuperior", "tsuperior", "ff", "ffi", "ffl", "parenleftinferior", "parenrightinferior", "Circumflexsmall",  // 264
    "hyphensuperior", "Gravesmall", "Asmall", "Bsmall", "Csmall", "Dsmall", "Esmall", "Fsmall",  // 272
    "Gsmall", "Hsmall", "Ismall", "Jsmall", "Ksmall", "Lsmall", "Msmall", "Nsmall",  // 280
    "Osmall", "Psmall", "Qsmall", "Rsmall", "Ssmall", "Tsmall", "Usmall", "Vsmall",  // 288
    "Wsmall", "Xsmall", "Ysmall", "Zsmall", "colonmonetary", "onefitted", "rupiah", "Tildesmall",  // 296
    "exclamdownsmall", "centoldstyle", "Lslashsmall", "Scaronsmall", "Zcaronsmall", "Dieresissmall", "Brevesmall", "Caronsmall",  // 304
    "Dotaccentsmall", "Macronsmall", "figuredash", "hypheninferior", "Ogoneksmall", "Ringsmall", "Cedillasmall", "questiondownsmall",  // 312
    "oneeighth", "threeeighths", "fiveeighths", "seveneighths", "onethird", "twothirds", "zerosuperior", "foursuperior",  // 320
    "fivesuperior", "sixsuperior", "sevensuperior", "eightsuperior", "ninesuperior", "zeroinferior", "oneinferior", "twoinferior",  // 328
    "threeinferior", "fourinferior", "fiveinferior", "sixinferior", "seveninferior", "eightinferior", "nineinferior", "centinferior",  // 336
    "dollarinferior", "periodinferior", "commainferior", "Agravesmall", "Aacutesmall", "Acircumflexsmall", "Atildesmall", "Adieresissmall",  // 344
    "Aringsmall", "AEsmall", "Ccedillasmall", "Egravesmall", "Eacutesmall", "Ecircumflexsmall", "Edieresissmall", "Igravesmall",  // 352
    "Iacutesmall", "Icircumflexsmall", "Idieresissmall", "Ethsmall", "Ntildesmall", "Ogravesmall", "Oacutesmall", "Ocircumflexsmall",  // 360
    "Otildesmall", "Odieresissmall", "OEsmall", "Oslashsmall", "Ugravesmall", "Uacutesmall", "Ucircumflexsmall", "Udieresissmall",  // 368
    "Yacutesmall", "Thornsmall", "Ydieresissmall", "001.000", "001.001", "001.002", "001.003", "Black",  // 376
    "Bold", "Book", "Light", "Medium", "Regular", "Roman", "Semibold", "flex",  // 384
    "notequal", "infinity", "lessequal", "greaterequal", "partialdiff", "summation", "product", "pi",  // 392
    "integral", "Omega", "radical", "approxequal", "Delta", "lozenge", "apple", "franc",  // 400
    "Gbreve", "gbreve", "Idot", "Scedilla", "scedilla", "Cacute", "cacute", "Ccaron",  // 408
    "ccaron", "dmacron", "abs", "add", "aload", "anchorsearch", "and", "arc",  // 416
    "arcn", "arct", "arcto", "array", "ashow", "astore", "awidthshow", "begin",  // 424
    "bind", "bitshift", "ceiling", "charpath", "clear", "cleartomark", "clip", "clippath",  // 432
    "closepath", "concat", "concatmatrix", "copy", "count", "counttomark", "currentcmykcolor", "currentdash",  // 440
    "currentdict", "currentfile", "currentfont", "currentgray", "currentgstate", "currenthsbcolor", "currentlinecap", "currentlinejoin",  // 448
    "currentlinewidth", "currentmatrix", "currentpoint", "currentrgbcolor", "currentshared", "curveto", "cvi", "cvlit",  // 456
    "cvn", "cvr", "cvrs", "cvs", "cvx", "def", "defineusername", "dict",  // 464
    "div", "dtransform", "dup", "end", "eoclip", "eofill", "eoviewclip", "eq",  // 472
    "exch", "exec", "exit", "file", "fill", "findfont", "flattenpath", "floor",  // 480
    "flush", "flushfile", "for", "forall", "ge", "get", "getinterval", "grestore",  // 488
    "gsave", "gstate", "gt", "identmatrix", "idiv", "idtransform", "if", "ifelse",  // 496
    "image", "imagemask", "index", "ineofill", "infill", "initviewclip", "inueofill", "inufill",  // 504
    "invertmatrix", "itransform", "known", "le", "length", "lineto", "load", "loop",  // 512
    "lt", "makefont", "matrix", "maxlength", "mod", "moveto", "mul", "ne",  // 520
    "neg", "newpath", "not", "null", "or", "pathbbox", "pathforall", "pop",  // 528
    "print", "printobject", "put", "putinterval", "rcurveto", "read", "readhexstring", "readline",  // 536
    "readstring", "rectclip", "rectfill", "rectstroke", "rectviewclip", "repeat", "restore", "rlineto",  // 544
    "rmoveto", "roll", "rotate", "round", "save", "scale", "scalefont", "search",  // 552
    "selectfont", "setbbox", "setcachedevice", "setcachedevice2", "setcharwidth", "setcmykcolor", "setdash", "setfont",  // 560
    "setgray", "setgstate", "sethsbcolor", "setlinecap", "setlinejoin", "setlinewidth", "setmatrix", "setrgbcolor",  // 568
    "setshared", "shareddict", "show", "showpage", "stop", "stopped", "store", "string",  // 576
    "stringwidth", "stroke", "strokepath", "sub", "systemdict", "token", "transform", "translate",  // 584
    "truncate", "type", "uappend", "ucache", "ueofill", "ufill", "undef", "upath",  // 592
    "userdict", "ustroke", "viewclip", "viewclippath", "where", "widthshow", "write", "writehexstring",  // 600
    "writeobject", "writestring", "wtranslation", "xor", "xshow", "xyshow", "yshow", "FontDirectory",  // 608
    "SharedFontDirectory", "Courier", "Courier-Bold", "Courier-BoldOblique", "Courier-Oblique", "Helvetica", "Helvetica-Bold", "Helvetica-BoldOblique",  // 616
    "Helvetica-Oblique", "Symbol", "Times-Bold", "Times-BoldItalic", "Times-Italic", "Times-Roman", "execuserobject", "currentcolor",  // 624
    "currentcolorspace", "currentglobal", "execform", "filter", "findresource", "globaldict", "makepattern", "setcolor",  // 632
    "setcolorspace", "setglobal", "setpagedevice", "setpattern", "=", "==", "ISOLatin1Encoding", "StandardEncoding",  // 640
    "[", "]", "atan", "banddevice", "bytesavailable", "cachestatus", "closefile", "colorimage",  // 648
    "condition", "copypage", "cos", "countdictstack", "countexecstack", "cshow", "currentblackgeneration", "currentcacheparams",  // 656
    "currentcolorscreen", "currentcolortransfer", "currentcontext", "currentflat", "currenthalftone", "currenthalftonephase", "currentmiterlimit", "currentobjectformat",  // 664
    "currentpacking", "currentscreen", "currentstrokeadjust", "currenttransfer", "currentundercolorremoval", "defaultmatrix", "definefont", "deletefile",  // 672
    "detach", "deviceinfo", "dictstack", "echo", "erasepage", "errordict", "execstack", "executeonly",  // 680
    "exp", "false", "filenameforall", "fileposition", "fork", "framedevice", "grestoreall", "handleerror",  // 688
    "initclip", "initgraphics", "initmatrix", "instroke", "inustroke", "join", "kshow", "ln",  // 696
    "lock", "log", "mark", "monitor", "noaccess", "notify", "nulldevice", "packedarray",  // 704
    "quit", "rand", "rcheck", "readonly", "realtime", "renamefile", "renderbands", "resetfile",  // 712
    "reversepath", "rootfont", "rrand", "run", "scheck", "setblackgeneration", "setcachelimit", "setcacheparams",  // 720
    "setcolorscreen", "setcolortransfer", "setfileposition", "setflat", "sethalftone", "sethalftonephase", "setmiterlimit", "setobjectformat",  // 728
    "setpacking", "setscreen", "setstrokeadjust", "settransfer", "setucacheparams", "setundercolorremoval", "sin", "sqrt",  // 736
    "srand", "stack", "status", "statusdict", "true", "ucachestatus", "undefinefont", "usertime",  // 744
    "ustrokpath", "version", "vmreclaim", "vmstatus", "wait", "wcheck", "xcheck", "yield",  // 752
    "defineuserobject", "undefineuserobject", "UserObjects", "cleardictstack", "setvmthreshold", "<<", ">>", "currentcolorrendering",  // 760
    "currentdevparams", "currentoverprint", "currentpagedevice", "currentsystemparams", "currentuserparams", "defineresource", "findencoding", "gcheck",  // 768
    "glyphshow", "languagelevel", "pstack", "resourceforall", "resourcestatus", "revision", "serialnumber", "setcolorrendering",  // 776
    "setdevparams", "setoverprint", "setsystemparams", "setuserparams", "startjob", "undefineresource", "GlobalFontDirectory", "ASCII85Decode",  // 784
    "ASCII85Encode", "ASCIIHexDecode", "ASCIIHexEncode", "CCITTFaxDecode", "CCITTFaxEncode", "DCTDecode", "DCTEncode", "LZWDecode",  // 792
    "LZWEncode", "NullEncode", "RunLengthDecode", "RunLengthEncode", "SubFileDecode", "CIEBasedA", "CIEBasedABC", "DeviceCMYK",  // 800
    "DeviceGray", "DeviceRGB", "Indexed", "Pattern", "Separation", "errorname", "command", "recordstacks",  // 808
    "binary", "newerror", "errorinfo", "$error", "HWResolution", "FontType", "CIDFontType", "FontMatrix",  // 816
    "FontBBox", "Encoding", "CharStrings", "BuildChar", "BuildGlyph", "Metrics", "Metrics2", "CDevProc",  // 824
    "WMode", "FMapType", "FDepVector", "EscChar", "ShiftOut", "ShiftIn", "SubsVector", "FontName",  // 832
    "CIDFontName", "PaintType", "StrokeWidth", "UniqueID", "XUID", "FID", "ScaleMatrix", "OrigFont",  // 840
    "SubstFontName", "NotDef", "IgnoreHints", "WeightVector", "_Blend", "ForceBoldThreshold", "FontInfo", "isFixedPitch",  // 848
    "ItalicAngle", "CharStringType", "CharSet", "ISOAdobe", "Expert", "ExpertSubset", "ExpertEncoding", "BlendAxisTypes",  // 856
    "Registry", "Ordering", "Supplement", "CIDSystemInfo", "Private", "BlueFuzz", "BlueScale", "BlueShift",  // 864
    "BlueValues", "ExpansionFactor", "FamilyBlues", "FamilyOtherBlues", "ForceBold", "LanguageGroup", "lenIV", "OtherBlues",  // 872
    "OtherSubrs", "StdHW", "StdVW", "StemSnapH", "StemSnapV", "Subrs", "CIDMap", "sfnts",  // 880
    "Length1", "HalftoneType", "HalftoneName", "AccurateScreens", "TransferFunction", "Frequency", "Angle", "SpotFunction",  // 888
    "ActualFrequency", "ActualAngle", "RedFrequency", "RedAngle", "RedSpotFunction", "GreenFrequency", "GreenAngle", "GreenSpotFunction",  // 896
    "BlueFrequency", "BlueAngle", "BlueSpotFunction", "GrayFrequency", "GrayAngle", "GraySpotFunction", "Width", "Height",  // 904
    "Thresholds", "RedWidth", "RedHeight", "RedThresholds", "GreenWidth", "GreenHeight", "GreenThresholds", "BlueWidth",  // 912
    "BlueHeight", "BlueThresholds", "GrayWidth", "GrayHeight", "GrayThresholds", "Xsquare", "Ysquare", "@readstring",  // 920
    "DotSize", "FlushTile", "FlateDecode", "FlateEncode", "PFBDecode", "ResourceDecode", "ResourceType", "ResourceIDs",  // 928
    "RecordSize", "EODCount", "EODString", "Predictor", "EarlyChange", "EOD", "Uncompressed", "EndOfLine",  // 936
    "EncodedByteAlign", "Columns", "Rows", "EndOfBlock", "BlackIs1", "Colors", "HSamples", "VSamples",  // 944
    "QuantTables", "QFactor", "HuffTables", "ColorTransform", "NoMarker", "Resync", "Blend", "Picky",  // 952
    "Relax", "DataStudy", "Filter", "ColorSpaceFamily", "Emulator", "IODevice", "FindResource", "ResourceStatus",  // 960
    "DefineResource", "UndefineResource", "ResourceForAll", "InstanceType", "Category", "Instances", "categorydict", "Red",  // 968
    "Green", "Blue", "Gray", "Cyan", "Magenta", "Yellow", "Default", "All",  // 976
    "None", "CIEBasedDEF", "CIEBasedDEFG", "RangeABC", "DecodeABC", "MatrixABC", "RangeDEF", "DecodeDEF",  // 984
    "RangeHIJ", "RangeDEFG", "DecodeDEFG", "RangeHIJK", "RangeLMN", "DecodeLMN", "MatrixLMN", "WhitePoint",  // 992
    "BlackPoint", "RangeA", "DecodeA", "MatrixA", "ColorRenderingType", "EncodeLMN", "EncodeABC", "RangePQR",  // 1000
    "TransformPQR", "MatrixPQR", "RenderTable", "Table", "PatternType", "TilingType", "BBox", "XStep",  // 1008
    "YStep", "PaintProc", "Implementation", "FormType", "Matrix", "ImageType", "ImageMatrix", "MultipleDataSources",  // 1016
    "DataSource", "BitsPerComponent", "Decode", "Interpolate", "OutputDevice", "PageDeviceName", "PageSize", "MediaColor",  // 1024
    "MediaWeight", "MediaType", "InputAttributes", "ManualFeed", "ImagingBBox", "OutputType", "OutputAttributes", "NumCopies",  // 1032
    "Collate", "OutputFaceUp", "Jog", "Separations", "Margins", "NegativePrint", "MirrorPrint", "Orientation",  // 1040
    "CutMedia", "AdvanceMedia", "AdvanceDistance", "Policies", "Install", "BeginPage", "EndPage", "MatchAll",  // 1048
    "Priority", "PolicyNotFound", "PolicyReport", "OutputPage", "PageOffset", "ProcessColorModel", "SeparationColorNames", "SeparationOrder",  // 1056
    "DeviceCMY", "DeviceRGBK", "Duplex", "Tumble", "FirstSide", "ImageShift", "Signature", "SignatureDetails",  // 1064
    "Type", "MediaSize", "Matrices", "HWPageCount", "MediaPosition", "#copies", "mirrorprint", "MaxFontItem",  // 1072
    "MinFontCompress", "MaxUPathItem", "MaxFormItem", "MaxPatternItem", "MaxScreenItem", "MaxOpStack", "MaxDictStack", "MaxExecStack",  // 1080
    "MaxLocalVM", "VMReclaim", "VMThreshold", "LockScreens", "LockScreensDetails", "Frequencies", "Angles", "CommentDict",  // 1088
    "CommentNotFound", "Magic", "JobName", "@BuildChar", "IgnoreDOSChars", "BlackOverprint", "xxxCMYKOverprintxxx", "TextOnly",  // 1096
    "CMYKPlaneMask", "AccurateScreensDetails", "OversampleScreens", "NDV", "CDV", "Offset45", "Multiply90", "InhibitBlends",  // 1104
    "DitherBlends", "CompositeFontBug", "Password", "SystemParamsPassword", "StartJobPassword", "BuildTime", "KernelBuild", "ByteOrder",  // 1112
    "RealFormat", "MaxFontCache", "CurFontCache", "MaxOutlineCache", "CurOutlineCache", "MaxUPathCache", "CurUPathCache", "MaxFormCache",  // 1120
    "CurFormCache", "MaxPatternCache", "CurPatternCache", "MaxScreenStorage", "CurScreenStorage", "MaxDisplayList", "CurDisplayList", "PrinterName",  // 1128
    "Revision", "PDFDict", "PDFexec", "Size", "Length", "Root", "Prev", "Pages",  // 1136
    "Encrypt", "Page", "Count", "Kids", "Parent", "MediaBox", "CropBox", "Resources",  // 1144
    "XObject", "ExtGState", "SA", "OP", "TR", "BG", "UCR", "HT",  // 1152
    "HTP", "Identity", "Contents", "Subtype", "Subtype2", "PS", "Type3", "Type1",  // 1160
    "TrueType", "Type0", "MMType1", "BaseFont", "DecodeParms", "Form", "CharProcs", "BaseEncoding",  // 1168
    "Differences", "FontDescriptor", "FontFile", "FontFile2", "FontFile3", "Type1C", "Length3", "ImageMask",  // 1176
    "ColorSpace", "Image", "CalGray", "CalRGB", "CalCMYK", "DefaultGray", "DefaultRGB", "Lab",  // 1184
    "Gamma", "Range", "execfunction", "FunctionType", "Domain", "Encode", "BitsPerSample", "AHx",  // 1192
    "A85", "BPC", "CCF", "CS", "DCT", "DP", "CMYK", "RGB",  // 1200
    "IM", "LZW", "RL", "CC", "CG", "CR", "Fl", "Annots",  // 1208
    "Widget", "SetF", "ClrF", "AP", "AS", "FT", "Tx", "Ch",  // 1216
    "Rect", "FreeHandDict", "##_setcolor_##", "scignore", "bR", "bG", "bB", "fBE",  // 1224
    "BCh", "dxBreak", "fUL", "fSO", "dxUL", "dyUL", "dxSO", "dySO",  // 1232
    "cyUL", "Break", "mxUE", "_lf4fill_", "_rf4fill_", "MinBlendSteps", "MaxBlendSteps", "frac",  // 1240
    "logtaper", "clipper", "ColorSeparationMode", "DeviceN", "Done", "stdtinttransform", "$pad", "$fst",  // 1248
    "$fss", "$fse", "$rox", "$roy", "$c", "$m", "$y", "$k",  // 1256
    "$dc", "$dm", "$dy", "$dk", "$fsit", "$frb", "$frt", "$tot",  // 1264
    "$frc", "$frm", "$fry", "$frk", "$toc", "$tom", "$toy", "$tok",  // 1272
    "$ffpnt", "$ink", "$ink_5", "$fty", "$fan", "$fsc", "$frn", "$ton",  // 1280
    "maxblnd", "maxspot", "bcs", "spots", "setcustomimagecolorspace", "MaxSuperScreen", "copypageL3", "RollFedMedia",  // 1288
    "linear", "piecewise", "hsb", "piecewisehsb", "hsbcounter", "piecewisehsbcounter", "double", "custom",  // 1296
    "custom2", "radial", "square", "diamond", "CMap", "CIDFont", "CIDMapOffset", "FDBytes",  // 1304
    "GDBytes", "CIDCount", "FDArray", "SubrMapOffset", "SDBytes", "SubrCount", "GlyphData", "CIDFile",  // 1312
    "GlyphDirectory", "CodeSpace", "CIDRange", "BFRange", "NotDefRange", "UseCMap", "RunInt", "SpecialRun",  // 1320
    "jobname", "operatortype", "booleantype", "cmaptype", "dicttype", "fontIDtype", "fonttype", "integertype",  // 1328
    "marktype", "nametype", "nulltype", "realtype", "savetype", "gstatetype", "processtype", "pathtype",  // 1336
    "shapetype", "opaquetype", "PDFfiletype", "PDFreferencetype", "PDFstreamtype", "userdef1type", "userdef2type", "stringtype",  // 1344
    "filetype", "arraytype", "locktype", "conditiontype", "", "none", "undefined", "configurationerror",  // 1352
    "dictstackoverflow", "dictstackunderflow", "execstackoverflow", "interrupt", "invalidaccess", "invalidcontext", "invalidexit", "invalidfileaccess",  // 1360
    "invalidfont", "invalidrestore", "ioerror", "limitcheck", "nocurrentpoint", "rangecheck", "stackoverflow", "stackunderflow",  // 1368
    "syntaxerror", "timeout", "typecheck", "undefinedfilename", "undefinedresource", "undefinedresult", "unimplemented", "unmatchedmark",  // 1376
    "VMerror", "userdeferror1", "userdeferror2", "unregistered", "input_wait", "output_wait", "process_wait", "retry",  // 1384
    "timeup", "suspend", "terminated", "expired", "", "packedarraytype", "Font", "iodeviceinstances",  // 1392
    "Texteofill", "IdiomRecognition", "IdiomSet", "Halftone", "Width2", "Height2", "HalftoneMode", "ICCBased",  // 1400
    "ID", "ArtBox", "TrimBox", "BleedBox", "PDFpageartbox", "PDFpagetrimbox", "PDFpagebleedbox", "Alternates",  // 1408
    "DefaultForPrinting", "Mask", "sh", "##_readsbline_##", "##_NDV_##", "##_CDV_##", "NormalizeDesignVector", "ConvertDesignVector",  // 1416
    "composite?", "color?", "cyData", "mgData", "yeData", "cData", "bHi?", "(<EOF>",  // 1424
    "nColors", "bDataLen", "rampPoint", "endPoint", "customColor?", "blend?", "CloseSource", "CloseTarget",  // 1432
    "PDFSpotFunctions", "ProcSet", "BlendDesignMap", "definefontset", "Embedded", "Notice", "FullName", "FamilyName",  // 1440
    "Weight", "readsbline", "bstring", "bwidth", "bpside", "##_fmpattern_##", "##_md70pattern_##", "taperfcn",  // 1448
    "top", "bottom", "$row", "$roh", "$hei", "$wid", "myb", "mys",  // 1456
    "myh", "ndx", "_fill_", "doBlend", "bCImg", "blendImg", "bwImage", "xdf",  // 1464
    "storerect", "clipflatness", "calcstep", "numsteps", "cblend", "delta", "rectpath", "inkoverprint",  // 1472
    "setinkoverprint", "numsteps1", "maxcolor", "calcgraysteps", "height", "adjnumsteps", "left", "bc4",  // 1480
    "vc", "xd", "rp", "kdb", "kds", "kdh", "hsb2rgb", "rgb2cmyk",  // 1488
    "$dt", "Tl", "@dlt", "nff", "@tc", "ffcol", "@cp", "@tc_5",  // 1496
    "@np", "@ffnxt", "@sqr", "sepgr", "np", "blar", "p3", "calcbnd",  // 1504
    "rdPrep", "nSamples", "optimize?", "bCFun", "bInc", "sInc", "spotColor?", "pTState?",  // 1512
    "xBCInc", "yBCInc", "xHi", "bAxis", "yHi", "tRectOK?", "ed", "FC",  // 1520
    "esc", "mxE", "rmt", "gs", "rlt", "sl", "st", "gr",  // 1528
    "MacRomanEncoding", "WinAnsiEncoding", "ZapfDingbats", "FileSystem", "Writeable", "InitializeAction", "Searchable", "HasNames",  // 1536
    "Mounted", "Removable", "onbits", "offbits", "argv", "checkjobpassword", "objoverprint", "compandadjust",  // 1544
    "BuildCharArray", "defaultspot", "endjob", "gamma", "checkpassword", "eexec", "PhotoshopDuotoneList", "internaldict",  // 1552
    "makeblendedfont", "packedrealarray", "printerrorobject", "ISOAdobeCharSet", "readhexsfnt", "Copyright", "BlendDesignPositions", "setcmykoverprint",  // 1560
    "stringmatch", "ustrokepath", "_unpack_", "_rdstr_", "PSDuotoneList", "UnitSize", "LowBitFirst", "MediaClass",  // 1568
    "InsertSheet", "_ftlfill_", "_ftrfill_", "_ftl4fill_", "_ftr4fill_", "Name too long", "Indirect reference", "_blnd_",  // 1576
    "bin obj seq format", "_xblnd_", "@undefineresource", "_rdBlend_", "_linImg_", "##_tulnblend_##", "_sb_", "refcnt",  // 1584
    "displaylistbreak", "PDFfile", "PDFpage", "PDFpagebbox", "PDFpagecropbox", "PDFpagecount", "definecmap", "definerearrangedcmap",  // 1592
    "cm", "rg", "RG", "sc", "SC", "scn", "SCN", "cs",  // 1600
    "ri", "re", "f*", "F*", "b*", "B*", "W*", "BT",  // 1608
    "ET", "Tf", "Tc", "TL", "Ts", "Tw", "Tz", "Tr",  // 1616
    "Td", "TD", "Tm", "T*", "Tj", "TJ", "'", "\"",  // 1624
    "Do", "d0", "d1", "BI", "EI", "BX", "EX", "BMC",  // 1632
    "EMC", "BDC", "MP", "Protocol", "Binary", "Normal", "StemSnapLength", "setweightvector",  // 1640
    "FlxProc", "startlock", "CCRun", "thetile", "@fork", "@arrayexec", "@stringexec", "@fileexec",  // 1648
    "@run", "@selectfont", "@loop", "@for", "@repeat", "@forall", "@stopped", "@monitor",  // 1656
    "@wait", "@procread", "@procwrite", "@pathforall", "@show", "@findresource", "@resourcestatus", "@resourceforall",  // 1664
    "@defineresource", "@filenameforall", "@transfer", "@imagetransfer", "@image", "@spotfunction", "@form", "@pattern",  // 1672
    "@displaylist", "@displaypattern", "@displaytextpattern", "@displayimagemaskpattern", "@ciemap", "@indexedmap", "@tinttransform", "@showpage",  // 1680
    "@bandshowpage", "@setdevice", "@unpack", "@sb", "@blend", "@deviceNmap", "@CCRun", "@PDFfileexec",  // 1688
    "@PDFopexec", "@magic", "@interrupt", "@timeout", "@CFFont", "ASCII85Bug", "p2", "xindex",  // 1696
    "yindex", "rl", "bin obj seq undefined object type", "<", ">", "}", "/", "binary token",  // 1704
    "LeadingEdge", "@type3", "definesfntfontset", "@definesfntfontset", "Japan1-2", "CNS1-0", "GB1-1", "Korea1-1",  // 1712
    "Unicode", "90pv-RKSJ-H", "90ms-RKSJ-H", "B5pc-H", "GBpc-EUC-H", "KSCms-UHC-H", "KSC-Johab-H", "CIDRemap",  // 1720
    "sfntfileoffset", "UnderlinePosition", "UnderlineThickness", "CFF", "CIDFontVersion", "CIDFontRevision", "UIDBase", "TrueTypeMetrics",  // 1728
    "|", "|-", "-|", "RD", "ND", "NP", "ReusableStreamDecode", "Intent",  // 1736
    "AsyncRead", "DeferredMediaSelection", "addglyph", "removeall", "removeglyphs", "DisableType32Fonts", "DevicePixel", "Alternate",  // 1744
    "OPI", "clipsave", "cliprestore", "MaskColor", "CCI", "InterleaveType", "MaskDict", "DataDict",  // 1752
    "_rr_", "^", "-", "~", "ShadingType", "Background", "AntiAlias", "Coords",  // 1760
    "Function", "Extend", "Order", "Shading", "BitsPerCoordinate", "BitsPerFlag", "VerticesPerRow", "setsmoothness",  // 1768
    "currentsmoothness", "C0", "C1", "Functions", "Bounds", "UnitLength", "TulnVersion", "@filter",  // 1776
    "MaxSeparations", "UseCIEColor", "resetdefaultspaces", "DefaultCMYK", "PatternOfTheDay", "FixPatternMatrix", "TIFFDecode", "Photometric",  // 1784
    "Palette", "DescendantFonts", "composefont", "CIDFontType0", "CIDFontType2", "CIDToGIDMap", "op", "OPM",  // 1792
    "BG2", "UCR2", "TR2", "SM", "LW", "LC", "LJ", "ML",  // 1800
    "FL", "FauxFontInit", "Widths", "FirstChar", "Info", "Producer", "UseFauxFonts", "CIDFontType0C",  // 1808
    "AbsoluteColorimetric", "RelativeColorimetric", "Perceptual", "Saturation", "ca", "CA", "SMask", "Matte",  // 1816
    "AIS", "BM", "Compatible", "Multiply", "Screen", "Difference", "Darken", "Lighten",  // 1824
    "ColorDodge", "ColorBurn", "Exclusion", "HardLight", "Overlay", "SoftLight", "Luminosity", "Hue",  // 1832
    "TK", "BC", "Transparency", "Group", "Alpha", "TrueTypeNotDef", "CIDFileOffset", "CJKBadHints",  // 1840
    "JBIG2Decode", "JBIG2Globals", "JBIG2RefAgg1", "setoverprintmode", "currentoverprintmode", "", "SMaskInData", "AllOn",  // 1848
    "AnyOn", "AllOff", "AnyOff", "OC", "OCG", "OCMD", "OptionalContent", "OptionalContentInOldPDF",  // 1856
    "KSCpc-EUC-H", "JPXDecode", "CacheDCTDecode", "UsePDFWidths", "DisableCounterHintGeneration", "RepairBrokenPDF", "PDFDecryptID", "PDFValidateCachedData",  // 1864
    "AdobeGlyphList", "MacOSRomanCharSet", "UserUnit", "UsePositiveT1GhostHints", "FastImagemasks", "CMapName", "MaxImageMergeItem", "MaxImageMergeCache",  // 1872
    "ImageMergeDiskThreshold", "ImageMergeAdjacencyTolerance", "ImageMergeFilename", "OpenType", "Unicode4", "", "", "",  // 1880
    "", "", "", "", "", "", "", "",  // 1888
    "", "", "", "", "", "", "", "",  // 1896
    "", "", "", "", "", "", "", "",  // 1904
    "", "", "", "", "", "", "", "",  // 1912
    "", "GrayImageResolution", "DownsampleMonoImages", "EncodeMonoImages", "MonoImageDict", "MonoImageFilter", "MonoImageResolution", "Average",  // 1920
    "Subsample", "ColorImagePredictor", "GrayImagePredictor", "MonoImagePredictor", "OBJ", "BP", "DEST", "stream",  // 1928
    "_objdef", "Catalog", "DocInfo", "ThisPage", "PrevPage", "NextPage", "PUT", "PUTINTERVAL",  // 1936
    "CLOSE", "DOCINFO", "DOCVIEW", "Outlines", "PageMode", "UseOutlines", "Outline", "Text",  // 1944
    "Link", "SrcPg", "Annot", "Thumb", "ImageB", "ImageC", "PDF", "Rotate",  // 1952
    "distendjob", "Name", "Level1", "EP", "SP", "distsetfilename", "distNTfont", "ARTICLE",  // 1960
    "Threads", "Dest", "Dests", "Action", "GoTo", "GoToR", "Launch", "Article",  // 1968
    "File", "DOSFile", "MacFile", "UnixFile", "URI", "URL", "DOS", "Mac",  // 1976
    "Unix", "FS", "Dir", "WinFile", "Op", "Params", "Win", "Thread",  // 1984
    "First", "Last", "distflagerror", "distreset", "pdfmark", "currentdistillerparams", "setdistillerparams", "distillerstuff",  // 1992
    "OpenAction", "PAGES", "PAGE", "OUT", "ANN", "LNK", "Open", "Title",  // 2000
    "Border", "Next", "View", "Fit", "FitH", "FitV", "FitR", "XYZ",  // 2008
    "CoreDistVersion", "DoThumbnails", "CompressPages", "CompatibilityLevel", "AutoRotatePages", "ASCII85EncodePages", "PreserveHalftoneInfo", "PreserveOPIComments",  // 2016
    "PreserveOverprintSettings", "TransferFunctionInfo", "UCRandBGInfo", "MonoThumbnails", "Portrait", "PagePortrait", "ViewPortrait", "EmbedAllFonts",  // 2024
    "AlwaysEmbed", "NeverEmbed", "SubsetFonts", "ColorConversionStrategy", "UseDeviceDependentColor", "LeaveColorUnchanged", "EmulatePatterns", "distsetfunction",  // 2032
    "TR0", "TR1", "##_upl_##", "TR3", "Apply", "Remove", "Preserve", "distmakefunction",  // 2040
    "DistillerSF", "DistillerTF", "DistillerRSF", "DistillerRTF", "DistillerGSF", "DistillerGTF", "DistillerBSF", "DistillerBTF",  // 2048
    "distreversecmap", "ReverseCMap", "DistillerAlias", "distrefreshparams", "AutoFilterColorImages", "ColorACSImageDict", "ColorImageDict", "ColorImageDownsampleType",  // 2056
    "ColorImageFilter", "Color", "ModDate", "ColorImageResolution", "ConvertCMYKImagesToRGB", "DownsampleColorImages", "EncodeColorImages", "AutoFilterGrayImages",  // 2064
    "DownsampleGrayImages", "EncodeGrayImages", "GrayACSImageDict", "GrayImageDict", "GrayImageDownsampleType", "GrayImageFilter", "Index", "OCProperties",  // 2072
    "Properties", "OFF", "ON", "OCGs", "BaseState", "Configs", "PDFSetOCCD", "Version",  // 2080
    "WaitTimeout", "JobTimeout", "DW", "Free", "LogicalSize", "PhysicalSize", "SearchOrder", "BlockSize",  // 2088
    "devforall", "@devforall", "devmount", "devdismount", "devformat", "devstatus", "FontResourceDir", "GenericResourceDir",  // 2096
    "GenericResourcePathSep", "DispListSpillBytes", "TransparencyInOldPDF", "RamSize", "ramsize", "SubFilter", "CF", "StmF",  // 2104
    "StrF", "EncryptMetadata", "Recipients", "nonbreakingspace", "Crypt", "DispListSpillFile", "intent", "UseImagePrerotation",  // 2112
    "PageNumber", "FDF", "RI", "DisableType42Hints", "SkipBrokenType42Hints", "PreserveImageSamples", "DisablePDFFormCache", "DisablePSFormCache",  // 2120
    "$CIEWarpCache", "warptype", "DisableCIEWarpCache", "FastIndexedImages", "DisablePSXObjects", "PDFPageSizeBoxName", "PDFClipBoxName", "IgnorePDFRotate",  // 2128
    "PDFpagerotation", "MaxTransparencyImageResolution", "Enable16BitTransparency", "TransparencyTileWidth", "TransparencyTileHeight", "DefaultBlendSpace", "Colorants", "FloatingPointPDFBBoxes",  // 2136
    "IgnoreEmptyFills", "AggressiveFontRecovery", "StrictCommentParsing", "inPDFjob", "disable1BitImagetoImageMaskOptimization", "LastChar", "MissingWidth", "W2",  // 2144
    "DW2", "PDFFontDict", "PDFfonttype", "PSLL3IntegerCompatibility", "Flags", "CapHeight", "StemV", "StemH",  // 2152
    "XHeight", "Ascent", "Descent", "NewSubstFontName", "ForceFinalCMYKPageDeviceBlendSpace", "TransAutoTileSize", "TransLimitComplexityOfTile", "CFM",  // 2160
    "Standard", "StdCF", "UE", "V2", "AESV2", "AESV3", "Perms", "MonoImageDownsampleType",  // 2168
    "ColorImageDownsampleThreshold", "GrayImageDownsampleThreshold", "MonoImageDownsampleThreshold", "EnableDownsampling", "ColorCorrectProcessSeparations", "WhiteKnockout", "defaultWidthX", "nominalWidthX",  // 2176
    "OpticalSize", "InstallPDFXDestOutputProfile", "DisableThinlineLimit", "Communications", "JPXVals", "serverdict", "defaultgraphicsstate", "@callothersubr",  // 2184
    "VE", "@T1Psingleimage", "@T1Pimage", "@painttype2pattern", "@paintpattern", "GTS_PDFXVersion", "OutputIntents", "DestOutputProfile",  // 2192
    "TulnFauxFont", "PDFWriter", "SubstituteFont", "FixedSubstitutions", "FontDictionary", "PDFCIDFontSubst", "FindFont", "setcustomcolor",  // 2200
    "SepMode_5", "CurrentInkName_5", "Transspots", "GSUB_Script", "GSUB_Language", "begincodespacerange", "endcodespacerange", "@cmap_extraction",  // 2208
    "EnumCMaps", "VerticalAlt", "@cie2icc_capture_cie", "Tag", "OrigTag", "ColorantMatrix", "RedTRC", "GreenTRC",  // 2216
    "BlueTRC", "ICC_Output_Index", "SimulateOverprint", "InterpolationSmoothness", "EnableRotatedDownsampling", "OverrideJobBlendSpace", "FontSet", "Auto",  // 2224
    "SequentialBlending", "TransLimitDensityOfTile", "OrigEncoding", "SpotRemapping", "DefaultRenderingIntent", "PDFdefinesfntfontset", "TransLimitObjectsInTile", "TransLimitImagesInTile",  // 2232
    "DamagedRowsBeforeError", "CCITTDamagedRowsBeforeError", "@T1Pfillshape", "ToUnicode", "CMapType", "CIDInit", "DispListTotalSpillBytes", "PDFdefinefontset",  // 2240
    "XRefStm", "MaxRecursiveForms", "EDSParams", "WeightRows", "WeightColumns", "PixelColumn", "Weights", "UseSerpentine",  // 2248
    "Perturbation", "DropSizes", "Denominator", "OrvoDOMPage", "OrvoDOMPaintNode", "sGrayCSA", "sRGBCSA", "scRGBCSA",  // 2256
    "Not", "And", "Or", "FontWeight", "Leading", "UseBlackPtComp", "AvantGarde-Book", "AvantGarde-Demi",  // 2264
    "Bookman-Demi", "Bookman-DemiItalic", "Bookman-Light", "Bookman-LightItalic", "Helvetica-Narrow", "Helvetica-Narrow-Bold", "NewCenturySchlbk-Bold", "NewCenturySchlbk-BoldItalic",  // 2272
    "NewCenturySchlbk-Italic", "NewCenturySchlbk-Roman", "Palatino-Bold", "Palatino-BoldItalic", "Palatino-Italic", "Palatino-Roman", "ZapfChancery-MediumItalic", "AvantGarde-BookOblique",  // 2280
    "AvantGarde-DemiOblique", "Helvetica-Narrow-BoldOblique", "Helvetica-Narrow-Oblique", "BlockFontFallback", "Idotaccent", "dcroat", "begincmap", "usecmap",  // 2288
    "endcmap", "beginnotdefrange", "endnotdefrange", "begincidrange", "endcidrange", "ICCProfile", "ICCIndex", "DotGain",  // 2296
    "Solidities", "NChannel", "MixingHints", "Process", "Components", "PrintingOrder", "SubSampleChroma", "RenderedImageFilter",  // 2304
    "RenderedImageDict", "Metadata", "ObjId", "ObjGen", "AppearanceStream", "StructParent", "StructParents", "ObjectRefDocIdLo",  // 2312
    "ObjectRefDocIdHi", "ObjectRefAllocatorIdLo", "ObjectRefAllocatorIdHi", "ObjectRefNum", "ObjectRefGeneration", ".null", "nonmarkingreturn", "IsOrvoLAB",  // 2320
    "domdefinesimplefont", "domdefineresidentfont", "domdefinetype3font", "domdefinecidfont", "domsetfont", "domfauxshow", "domfauxxyshow", "FontPtrMap",  // 2328
    "OriginalFontName", "FSType", "FontOffset", "$Case", "ExpertSubsetEncoding", "MacExpertEncoding", "NotDefEncoding", "MRQEmulateFont",  // 2336
    "Extensions", "ADBE", "BaseVersion", "ExtensionLevel", "MarkInfo", "ViewerPreferences", "Linearized", "domCharPathStroke",  // 2344
    "InvCIDMap", "GlyphNames2Unicode", "UnencodedRanges", "OrvoEnsureUnicodeCIDMapsLoaded", "OrvoCIDProcSetProcs", "InverseEncoding", "OrvoGlyphEncoding", "ORVOPDFProperties",  // 2352
    "domfinishtype0function", "setdomvisualbrushpattern", "setDOMColoredTilingPatternBrush", "setDOMUncoloredTilingPatternBrush", "FNHashMap", "dommakelookupproc", "setDOMShading", "setDOMType1ShadingPatternBrush",  // 2360
    "setDOMType2ShadingPatternBrush", "setDOMType3ShadingPatternBrush", "setDOMType4567ShadingPatternBrush", "PageGroupDict", "domsetsoftmask", "dommakelabcsa", "CSAHashMap", "domexectransformedform",  // 2368
    "OrvoFormRegistry", "setoverprintandmode", "domclearcachediccspaces", "domcleartilingbrushcache", "domclearshadingbrushcache", "OrvoDOMGetPageSize", "OrvoDOMLookupGlyph", "OrvoDOMGetGlyphMetrics",  // 2376
    "OrvoDOMGetGlyphColoredFlag", "DeziRozeMask", "OrvoIsPageWanted", "OrvoSkipRestOfJob", "CIDSet", "setdebug", "OrvoDOMGetFonts", "OrvoBeginCommentDict",  // 2384
    "OrvoGetComment", "OrvoEndCommentDict", "ORVOAlphaAsSpot", "PDFincrementaloffsets", "OrvoDOMFindBase35Font", "UseOldTRDVMultipleImageScalingMethod", "Euro", "AllowUnembeddedIdentityCidFonts",  // 2392
    "Panose", "Style", "UseNewThinLineRendering",  // 2400
};

const int16_t kVmBinaryTokenNames[kVmBinaryTokenNameCount] = {
    418, 419, 420, 421, 422, 423, 424, 425, 426, 427, 428, 429, 430, 431, 432, 433,
    434, 435, 436, 437, 438, 439, 440, 441, 442, 443, 444, 445, 446, 447, 448, 449,
    450, 451, 452, 453, 454, 455, 456, 457, 458, 459, 460, 461, 462, 463, 464, 465,
    466, 467, 468, 469, 470, 471, 472, 473, 474, 475, 476, 477, 478, 479, 480, 481,
    482, 483, 484, 485, 486, 487, 488, 489, 490, 491, 492, 493, 494, 495, 496, 497,
    498, 499, 500, 501, 502, 503, 504, 505, 506, 507, 508, 509, 510, 511, 512, 513,
    514, 515, 516, 517, 518, 519, 520, 521, 522, 523, 524, 525, 526, 527, 528, 529,
    530, 531, 532, 533, 534, 535, 536, 537, 538, 539, 540, 541, 542, 543, 544, 545,
    546, 547, 548, 549, 550, 551, 552, 553, 554, 555, 556, 557, 558, 559, 560, 561,
    562, 563, 564, 565, 566, 567, 568, 569, 570, 571, 572, 573, 574, 575, 576, 577,
    578, 579, 580, 581, 582, 583, 584, 585, 586, 587, 588, 589, 590, 591, 592, 593,
    594, 595, 596, 597, 598, 599, 600, 601, 602, 603, 604, 605, 606, 607, 608, 609,
    610, 611, 612, 613, 614, 615, 616, 617, 618, 619, 620, 621, 622, 623, 624, 625,
    626, 627, 628, 629, 630, 631, 632, 633, 634, 635, 636, 637, 638, 639, 640, 641,
    642, 643, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    644, 645, 646, 647, 648, 649, 650, 651, 652, 653, 654, 655, 656, 657, 658, 659,
    660, 661, 662, 663, 664, 665, 666, 667, 668, 669, 670, 671, 672, 673, 674, 675,
    676, 677, 678, 679, 680, 681, 682, 683, 684, 685, 686, 687, 688, 689, 690, 691,
    692, 693, 694, 695, 696, 697, 698, 699, 700, 701, 702, 703, 704, 705, 706, 707,
    708, 709, 710, 711, 712, 713, 714, 715, 716, 717, 718, 719, 720, 721, 722, 723,
    724, 725, 726, 727, 728, 729, 730, 731, 732, 733, 734, 735, 736, 737, 738, 739,
    740, 741, 742, 743, 744, 745, 746, 747, 748, 749, 750, 751, 752, 753, 754, 755,
    756, 757, 758, 759, 760, 761, 762, 763, 34, 35, 36, 37, 38, 39, 40, 41,
    42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57,
    58, 59, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,
    80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 764, 765, 766, 767,
    768, 769, 770, 771, 772, 773, 774, 775, 776, 777, 398, 778, 779, 780, 781, 782,
    783, 784, 785, 786, 787, 788, 789, 790, 791, 792, 793, 794, 795, 796, 797, 798,
    799, 800, 801, 802, 803, 804, 805, 806, 807, 808, 809, 810, 811, 812, 985, 986,
    1251, 2108, 2109, 2110, 2111, 2112, 2113, 2114, 2115, 2116, 2117, 2118, 2119, 2147, 0, 0,
    0, 0, 0, 0, 0, 0, 0,
};

// Class identifiers of the DOM classes: the keys under which the class factory
// makes them. The values never leave the process (no file or peer sees them);
// each class has one, distinct from every other class's.
//
// `KPL::DOMClassID::CDOMGroup` is the identifier of the class `KPL::CDOMGroup`,
// and so on. Being constant-initialised, they are safe to read from any thread
// at any time. The two PDF security-information classes share the identifier
// `IDOMPDFSecurityInfo`; the public-key one is made under
// `CDOMPublicKeyPDFSecurityInfo`. The DOM OpenType font, its stream and
// de-obfuscating font sources and the DOM glyph take the identifiers
// published for them.
#pragma once

#include "kplobject.h"

namespace KPL::DOMClassID {

inline constexpr CClassID CDOM{0x4F52564F, 0x444F4D31, 0x385AB08E, 0x2632C672};
inline constexpr CClassID CDOMActionArray{0x4F52564F, 0x444F4D31, 0xA5183159, 0xA9FAFFAB};
inline constexpr CClassID CDOMActionLaunch{0x4F52564F, 0x444F4D31, 0xEA9E3ACF, 0x5B61311D};
inline constexpr CClassID CDOMAnnotationAppearance{0x4F52564F, 0x444F4D31, 0x7758CB85, 0x3654F7D7};
inline constexpr CClassID CDOMAnnotationAppearanceManager{0x4F52564F, 0x444F4D31, 0x74CA122C, 0x4DE17B46};
inline constexpr CClassID CDOMAnnotationBorder{0x4F52564F, 0x444F4D31, 0x641D8F69, 0x8E5A1E4B};
inline constexpr CClassID CDOMAnnotationCaret{0x4F52564F, 0x444F4D31, 0x02DE40A6, 0x7B06FC4C};
inline constexpr CClassID CDOMAnnotationCircle{0x4F52564F, 0x444F4D31, 0xC850F317, 0x95138D41};
inline constexpr CClassID CDOMAnnotationFileAttachment{0x4F52564F, 0x444F4D31, 0x60FDD7B4, 0x04A289A0};
inline constexpr CClassID CDOMAnnotationFreeText{0x4F52564F, 0x444F4D31, 0x37037496, 0x1695E71A};
inline constexpr CClassID CDOMAnnotationHighlight{0x4F52564F, 0x444F4D31, 0x7AA432CD, 0x3C72DD97};
inline constexpr CClassID CDOMAnnotationInk{0x4F52564F, 0x444F4D31, 0x5492BEAD, 0xAAD876B7};
inline constexpr CClassID CDOMAnnotationLine{0x4F52564F, 0x444F4D31, 0x58A9F34D, 0x0C37FDFF};
inline constexpr CClassID CDOMAnnotationLink{0x4F52564F, 0x444F4D31, 0x4AA9DD43, 0x1F316659};
inline constexpr CClassID CDOMAnnotationMarkupUnsupported{0x4F52564F, 0x444F4D31, 0xC638827E, 0xCBD2CE50};
inline constexpr CClassID CDOMAnnotationMovie{0x4F52564F, 0x444F4D31, 0x0896103D, 0x59817BF7};
inline constexpr CClassID CDOMAnnotationPolyLine{0x4F52564F, 0x444F4D31, 0xE277EFE7, 0x7EEBC955};
inline constexpr CClassID CDOMAnnotationPolygon{0x4F52564F, 0x444F4D31, 0x6874FD9F, 0x09FBDD79};
inline constexpr CClassID CDOMAnnotationPopup{0x4F52564F, 0x444F4D31, 0x91D067BF, 0xC3EC5FA5};
inline constexpr CClassID CDOMAnnotationPrinterMark{0x4F52564F, 0x444F4D31, 0x2E180534, 0x9800AF1A};
inline constexpr CClassID CDOMAnnotationRedaction{0x4F52564F, 0x444F4D31, 0x11B00F2C, 0xFDEF513A};
inline constexpr CClassID CDOMAnnotationRichMedia{0x4F52564F, 0x444F4D31, 0x2BC4BE57, 0xECBD93B9};
inline constexpr CClassID CDOMAnnotationSound{0x4F52564F, 0x444F4D31, 0x3DB62FB6, 0x379F5C68};
inline constexpr CClassID CDOMAnnotationSquare{0x4F52564F, 0x444F4D31, 0x6BC30258, 0x5827E5C0};
inline constexpr CClassID CDOMAnnotationSquiggly{0x4F52564F, 0x444F4D31, 0x00DB57EC, 0x107B2AFC};
inline constexpr CClassID CDOMAnnotationStamp{0x4F52564F, 0x444F4D31, 0xF0E2B41E, 0x9AE97518};
inline constexpr CClassID CDOMAnnotationStrikeOut{0x4F52564F, 0x444F4D31, 0x934A4C8F, 0xC210DFC1};
inline constexpr CClassID CDOMAnnotationText{0x4F52564F, 0x444F4D31, 0x0C3EDAD8, 0xB73961B0};
inline constexpr CClassID CDOMAnnotationTrapNet{0x4F52564F, 0x444F4D31, 0x6A653CE3, 0xEDF6DA55};
inline constexpr CClassID CDOMAnnotationUnderline{0x4F52564F, 0x444F4D31, 0x9C7DB711, 0x235EA7C3};
inline constexpr CClassID CDOMAnnotationUnsupported{0x4F52564F, 0x444F4D31, 0x50A911C6, 0x58EB4E34};
inline constexpr CClassID CDOMAnnotationWatermark{0x4F52564F, 0x444F4D31, 0xD6AA590F, 0x7EBA0969};
inline constexpr CClassID CDOMAnnotationWidget{0x4F52564F, 0x444F4D31, 0x96CC5587, 0x61BC6C45};
inline constexpr CClassID CDOMAnnotationWidgetAppearanceCharacteristics{0x4F52564F, 0x444F4D31, 0x3E940CE5, 0xD8C5679F};
inline constexpr CClassID CDOMArcSegment{0x4F52564F, 0x444F4D31, 0xA2699B9B, 0x230204A9};
inline constexpr CClassID CDOMAudioFile{0x4F52564F, 0x444F4D31, 0xB12566EE, 0x3558F548};
inline constexpr CClassID CDOMCachedImage{0x4F52564F, 0x444F4D31, 0x360A35C5, 0x6374AE6F};
inline constexpr CClassID CDOMCanvas{0x4F52564F, 0x444F4D31, 0x010F8212, 0x1E9126F6};
inline constexpr CClassID CDOMCatalog{0x4F52564F, 0x444F4D31, 0xB6A4CEC5, 0x6D7FA60F};
inline constexpr CClassID CDOMCharPathGroup{0x4F52564F, 0x444F4D31, 0x6A1EAFF8, 0x74932F96};
inline constexpr CClassID CDOMColor{0x4F52564F, 0x444F4D31, 0xE370FE91, 0x82DECC2B};
inline constexpr CClassID CDOMColorSpaceDeviceCMY{0x4F52564F, 0x444F4D31, 0xA5E364E6, 0x2F648B1C};
inline constexpr CClassID CDOMColorSpaceDeviceCMYK{0x4F52564F, 0x444F4D31, 0xD1F77C57, 0x2BFB0679};
inline constexpr CClassID CDOMColorSpaceDeviceGray{0x4F52564F, 0x444F4D31, 0x87CC814C, 0x50C49124};
inline constexpr CClassID CDOMColorSpaceDeviceN{0x4F52564F, 0x444F4D31, 0xE6C49FC3, 0x0DB0DB75};
inline constexpr CClassID CDOMColorSpaceDeviceRGB{0x4F52564F, 0x444F4D31, 0x48041C96, 0xBA3D7630};
inline constexpr CClassID CDOMColorSpaceICCBased{0x4F52564F, 0x444F4D31, 0x4E5E4EED, 0xCC477B2F};
inline constexpr CClassID CDOMColorSpaceIndexed{0x4F52564F, 0x444F4D31, 0xA7F3C7E6, 0x4F2930D0};
inline constexpr CClassID CDOMColorSpaceLAB{0x4F52564F, 0x444F4D31, 0x0694CEF0, 0xBE899FBA};
inline constexpr CClassID CDOMColorSpacesGray{0x4F52564F, 0x444F4D31, 0xE93B9AFD, 0xEE0F9E57};
inline constexpr CClassID CDOMColorSpacesRGB{0x4F52564F, 0x444F4D31, 0xF4A662D9, 0x86EFD01B};
inline constexpr CClassID CDOMColorSpacescRGB{0x4F52564F, 0x444F4D31, 0x97DF23F6, 0xF38B8DEC};
inline constexpr CClassID CDOMCompositeImage{0x4F52564F, 0x444F4D31, 0xDD72167A, 0x65AF215E};
inline constexpr CClassID CDOMContentRoot{0x4F52564F, 0x444F4D31, 0x0E31B0F3, 0xEC73B075};
inline constexpr CClassID CDOMDePremultiplierFilter{0x4F52564F, 0x444F4D31, 0x7D2CDD97, 0xF9A7FA6D};
inline constexpr CClassID CDOMDeviceNColorant{0x4F52564F, 0x444F4D31, 0x47E3399E, 0x0AFC1A68};
inline constexpr CClassID CDOMDocument{0x4F52564F, 0x444F4D31, 0xF470CBF3, 0xF7187DF9};
inline constexpr CClassID CDOMDocumentSequence{0x4F52564F, 0x444F4D31, 0xDE82FA82, 0x357C9ABE};
inline constexpr CClassID CDOMExponentialFunction{0x4F52564F, 0x444F4D31, 0x0E9FBD09, 0x6C1285D3};
inline constexpr CClassID CDOMExtAttr{0x4F52564F, 0x444F4D31, 0x235B98FA, 0x5BCB187C};
inline constexpr CClassID CDOMExtAttrContainer{0x4F52564F, 0x444F4D31, 0x4C6BBF49, 0x27A3750B};
inline constexpr CClassID CDOMExternalTarget{0x4F52564F, 0x444F4D31, 0x8230CC60, 0x3BA4DAF0};
inline constexpr CClassID CDOMFilteredImage{0x4F52564F, 0x444F4D31, 0xF2F66B6E, 0x361BCC38};
inline constexpr CClassID CDOMFixedDocument{0x4F52564F, 0x444F4D31, 0x6B92DBD1, 0x09749863};
inline constexpr CClassID CDOMFixedPage{0x4F52564F, 0x444F4D31, 0x69FCC863, 0xBE3A5A01};
inline constexpr CClassID CDOMFont{0x4F52564F, 0x444F4D31, 0x2F26F04F, 0x79C3AA0D};
inline constexpr CClassID CDOMFontOpenType{0x287BAF3F, 0x307E4AA0, 0xA66F981F, 0xD4AC090A};
inline constexpr CClassID CDOMFontOpenTypeTT{0x4F52564F, 0x444F4D31, 0xC9573E1B, 0x494D9699};
inline constexpr CClassID CDOMFontPCL5{0x4F52564F, 0x444F4D31, 0xEECFE085, 0x3521B7F7};
inline constexpr CClassID CDOMFontPCLXL{0x4F52564F, 0x444F4D31, 0xDD335056, 0xD647D2DC};
inline constexpr CClassID CDOMFontSourceFromStream{0x6D2E3CA8, 0x821511DC, 0x83140800, 0x200C9A66};
inline constexpr CClassID CDOMFontSourceObfuscationConverter{0x51E24E4A, 0x831A11DC, 0x83140800, 0x200C9A66};
inline constexpr CClassID CDOMForm{0x4F52564F, 0x444F4D31, 0x25F54558, 0x2C464150};
inline constexpr CClassID CDOMFormInstance{0x4F52564F, 0x444F4D31, 0xD7C716A3, 0xEB5EE161};
inline constexpr CClassID CDOMFragment{0x4F52564F, 0x444F4D31, 0xCF27A63E, 0xF5122EAA};
inline constexpr CClassID CDOMGlyph{0x0DCBBDBD, 0xA6EE4A4A, 0x93843FD9, 0xCD134E05};
inline constexpr CClassID CDOMGlyphs{0x4F52564F, 0x444F4D31, 0x3D02FACD, 0xFB366E6F};
inline constexpr CClassID CDOMGradientStop{0x4F52564F, 0x444F4D31, 0x410EFEB2, 0x2CBE0D7A};
inline constexpr CClassID CDOMGroup{0x4F52564F, 0x444F4D31, 0xF76C31A1, 0x5AA45403};
inline constexpr CClassID CDOMGroupingFunction{0x4F52564F, 0x444F4D31, 0xD7B28B7F, 0x47D18241};
inline constexpr CClassID CDOMICCProfile{0x4F52564F, 0x444F4D31, 0xC53A4C4C, 0x8761EEF0};
inline constexpr CClassID CDOMImageBitScalerFilter{0x4F52564F, 0x444F4D31, 0x88132174, 0x64668D84};
inline constexpr CClassID CDOMImageBleederFilter{0x4F52564F, 0x444F4D31, 0x1C3B3B2C, 0x7B74C178};
inline constexpr CClassID CDOMImageBrush{0x4F52564F, 0x444F4D31, 0xC45707E1, 0x73B1394B};
inline constexpr CClassID CDOMImageChannelSelectorFilter{0x4F52564F, 0x444F4D31, 0x5DC67F69, 0xFB3CBC73};
inline constexpr CClassID CDOMImageColorConverterFilter{0x4F52564F, 0x444F4D31, 0x8E702444, 0x3EDE27D6};
inline constexpr CClassID CDOMImageColorKeyFilter{0x4F52564F, 0x444F4D31, 0xBEE65D5B, 0x5D726419};
inline constexpr CClassID CDOMImageColorSpaceSubstitutionFilter{0x4F52564F, 0x444F4D31, 0xC60C7697, 0x7F9701ED};
inline constexpr CClassID CDOMImageCropperFilter{0x4F52564F, 0x444F4D31, 0xF3F05682, 0xA0B92AAA};
inline constexpr CClassID CDOMImageDecodeFilter{0x4F52564F, 0x444F4D31, 0x0A93D707, 0x83024CE1};
inline constexpr CClassID CDOMImageDeindexerFilter{0x4F52564F, 0x444F4D31, 0x470A3D75, 0xBA822C7F};
inline constexpr CClassID CDOMImageDeviceNToBaseFilter{0x4F52564F, 0x444F4D31, 0x7AE18223, 0x250A7831};
inline constexpr CClassID CDOMImageDownsamplerFilter{0x4F52564F, 0x444F4D31, 0x2D8B26FF, 0x28C7A561};
inline constexpr CClassID CDOMImageInverterFilter{0x4F52564F, 0x444F4D31, 0xE14CDBF2, 0x0B06CED4};
inline constexpr CClassID CDOMImageMaskExpanderFilter{0x4F52564F, 0x444F4D31, 0x819E1D2E, 0x30B6FD38};
inline constexpr CClassID CDOMImageMatteRemoverFilter{0x4F52564F, 0x444F4D31, 0x1FFF5CD4, 0x22FEB366};
inline constexpr CClassID CDOMImagePermuteFilter{0x4F52564F, 0x444F4D31, 0xE28A2E7D, 0xA91DDCAF};
inline constexpr CClassID CDOMImageProperties{0x4F52564F, 0x444F4D31, 0x82EC6FBA, 0x98E1BC2C};
inline constexpr CClassID CDOMImageSpotMergerFilter{0x4F52564F, 0x444F4D31, 0x9CA18003, 0xA14A8A89};
inline constexpr CClassID CDOMInternalTarget{0x4F52564F, 0x444F4D31, 0x50D9DF86, 0xE5CDAC7E};
inline constexpr CClassID CDOMJPEGImage{0x4F52564F, 0x444F4D31, 0x7652BA49, 0x990EE4AB};
inline constexpr CClassID CDOMJobTk{0x4F52564F, 0x444F4D31, 0xE889BACC, 0x088A8D26};
inline constexpr CClassID CDOMJobTkContent{0x4F52564F, 0x444F4D31, 0xC52E2899, 0x0B634C53};
inline constexpr CClassID CDOMJobTkGenericCharacterData{0x4F52564F, 0x444F4D31, 0xD2A5983C, 0xFE35CBCE};
inline constexpr CClassID CDOMJobTkGenericNode{0x4F52564F, 0x444F4D31, 0x8066EE89, 0x28CAEE43};
inline constexpr CClassID CDOMJobTkNode{0x4F52564F, 0x444F4D31, 0x500A7568, 0x3857DB9E};
inline constexpr CClassID CDOMJobTkValue{0x4F52564F, 0x444F4D31, 0xC3A8AF45, 0x2876E43F};
inline constexpr CClassID CDOMLinearGradientBrush{0x4F52564F, 0x444F4D31, 0xEA86FFF9, 0x450753A3};
inline constexpr CClassID CDOMMaskedBrush{0x4F52564F, 0x444F4D31, 0xD11CA9DD, 0x54460277};
inline constexpr CClassID CDOMMatrix{0x4F52564F, 0x444F4D31, 0xF41405FB, 0x67920A11};
inline constexpr CClassID CDOMMetadata{0x4F52564F, 0x444F4D31, 0xBAC16B1B, 0x27B90F1D};
inline constexpr CClassID CDOMNodeRel{0x4F52564F, 0x444F4D31, 0xC7519371, 0x421F8B2B};
inline constexpr CClassID CDOMNodeRelContainer{0x4F52564F, 0x444F4D31, 0xBBB44034, 0x04A28720};
inline constexpr CClassID CDOMNullBrush{0x4F52564F, 0x444F4D31, 0xAD074AED, 0x04E523EF};
inline constexpr CClassID CDOMOutline{0x4F52564F, 0x444F4D31, 0xE75141C0, 0x74455FBA};
inline constexpr CClassID CDOMOutlineEntry{0x4F52564F, 0x444F4D31, 0x58AD03B4, 0x6044B018};
inline constexpr CClassID CDOMOutlineTree{0x4F52564F, 0x444F4D31, 0xF3D23288, 0x85735262};
inline constexpr CClassID CDOMOutlineTreeNode{0x4F52564F, 0x444F4D31, 0x60449CD4, 0x51E9E86A};
inline constexpr CClassID CDOMPCLImage{0x4F52564F, 0x444F4D31, 0xA4BC94CA, 0x72067212};
inline constexpr CClassID CDOMPDFAlternateImage{0x4F52564F, 0x444F4D31, 0x1ADA97D7, 0x7E28BC9D};
inline constexpr CClassID CDOMPDFImage{0x4F52564F, 0x444F4D31, 0xFAC2D3A1, 0xC6ABC653};
inline constexpr CClassID CDOMPNGImage{0x4F52564F, 0x444F4D31, 0x0F2A09F6, 0xB2B2550E};
inline constexpr CClassID CDOMPSDImage{0x4F52564F, 0x444F4D31, 0xEF376C62, 0xBF9DEB7A};
inline constexpr CClassID CDOMPageAnnotationManager{0x4F52564F, 0x444F4D31, 0x78606DE7, 0x46F742E9};
inline constexpr CClassID CDOMPageLinkManager{0x4F52564F, 0x444F4D31, 0x67CE9AF8, 0x65E914BA};
inline constexpr CClassID CDOMPageRectTarget{0x4F52564F, 0x444F4D31, 0x7A9A5F1A, 0x5CFCF9C2};
inline constexpr CClassID CDOMPageTarget{0x4F52564F, 0x444F4D31, 0x0ABBE858, 0xAFA6F078};
inline constexpr CClassID CDOMPathFigure{0x4F52564F, 0x444F4D31, 0x13426AA9, 0x60EC6133};
inline constexpr CClassID CDOMPathGeometry{0x4F52564F, 0x444F4D31, 0x532D2531, 0xF542F4BB};
inline constexpr CClassID CDOMPathGeometryBuilder{0x4F52564F, 0x444F4D31, 0x9B347324, 0x2E5ADDDA};
inline constexpr CClassID CDOMPathNode{0x4F52564F, 0x444F4D31, 0x0938D2AD, 0x2BB32D1F};
inline constexpr CClassID CDOMPointsListPathGeometry{0x4F52564F, 0x444F4D31, 0xF480326A, 0x9B2B5662};
inline constexpr CClassID CDOMPolyBezierSegment{0x4F52564F, 0x444F4D31, 0x2E4DAED8, 0xD3B29E32};
inline constexpr CClassID CDOMPolyLineSegment{0x4F52564F, 0x444F4D31, 0x2C2A6EDB, 0xBDAA4BCD};
inline constexpr CClassID CDOMPolyQuadraticBezierSegment{0x4F52564F, 0x444F4D31, 0xB26A1FFA, 0x86C7C13A};
inline constexpr CClassID CDOMPostScriptCalculatorFunction{0x4F52564F, 0x444F4D31, 0x56AD0C1B, 0xEF7EC65D};
inline constexpr CClassID CDOMPrintTicket{0x4F52564F, 0x444F4D31, 0x8D453FA1, 0xD30A14AB};
inline constexpr CClassID CDOMPublicKeyPDFSecurityInfo{0x4F52564F, 0x444F4D31, 0x5C03E1D7, 0x96B2A44F};
inline constexpr CClassID CDOMRadialGradientBrush{0x4F52564F, 0x444F4D31, 0xAE474E53, 0x2983AF9D};
inline constexpr CClassID CDOMRawDataFile{0x4F52564F, 0x444F4D31, 0x7F3E5EE6, 0xAB3F5E94};
inline constexpr CClassID CDOMRawImage{0x4F52564F, 0x444F4D31, 0x316894B5, 0xFCC6E7FF};
inline constexpr CClassID CDOMRecombineAlphaImage{0x4F52564F, 0x444F4D31, 0x4B793D55, 0x8E775567};
inline constexpr CClassID CDOMRecombineImage{0x4F52564F, 0x444F4D31, 0x7456A821, 0x4F89D19B};
inline constexpr CClassID CDOMRectPathGeometry{0x4F52564F, 0x444F4D31, 0xAEE14813, 0x149F0661};
inline constexpr CClassID CDOMRefNode{0x4F52564F, 0x444F4D31, 0x67252B9F, 0x1EADC79D};
inline constexpr CClassID CDOMResourceDictionary{0x4F52564F, 0x444F4D31, 0x62D2BD9A, 0x218199CA};
inline constexpr CClassID CDOMSampledFunction{0x4F52564F, 0x444F4D31, 0x68940450, 0xF051064A};
inline constexpr CClassID CDOMSeqReader{0x4F52564F, 0x444F4D31, 0x74D9F4E6, 0xB7C01DF4};
inline constexpr CClassID CDOMSeqWriter{0x4F52564F, 0x444F4D31, 0x0992847A, 0x1A506ECC};
inline constexpr CClassID CDOMShadingPatternType1Brush{0x4F52564F, 0x444F4D31, 0x2E5CA227, 0xD8FE3C89};
inline constexpr CClassID CDOMShadingPatternType2Brush{0x4F52564F, 0x444F4D31, 0xE2A62250, 0x4AB2E5E8};
inline constexpr CClassID CDOMShadingPatternType3Brush{0x4F52564F, 0x444F4D31, 0xD88378A1, 0xE70CF7D3};
inline constexpr CClassID CDOMShadingPatternType4567Brush{0x4F52564F, 0x444F4D31, 0x89711C8A, 0x390F6DE4};
inline constexpr CClassID CDOMShape{0x4F52564F, 0x444F4D31, 0x67DC174B, 0x8BEED975};
inline constexpr CClassID CDOMSoftMaskBrush{0x4F52564F, 0x444F4D31, 0x51328912, 0xE85257D8};
inline constexpr CClassID CDOMSolidColorBrush{0x4F52564F, 0x444F4D31, 0x4C36A844, 0x07362A66};
inline constexpr CClassID CDOMStitchingFunction{0x4F52564F, 0x444F4D31, 0xEA4BA83D, 0x61BC2727};
inline constexpr CClassID CDOMTIFFImage{0x4F52564F, 0x444F4D31, 0xD8026BB2, 0x8FEEF3AC};
inline constexpr CClassID CDOMTile{0x4F52564F, 0x444F4D31, 0xF4461F2A, 0xC8718496};
inline constexpr CClassID CDOMTilingPatternBrush{0x4F52564F, 0x444F4D31, 0x8BC2B22F, 0x24A2C205};
inline constexpr CClassID CDOMTransparencyGroup{0x4F52564F, 0x444F4D31, 0xFA1B6F37, 0x7A0B9139};
inline constexpr CClassID CDOMTrivialImage{0x4F52564F, 0x444F4D31, 0xF8C1DB28, 0x9240B4A4};
inline constexpr CClassID CDOMType3Font{0x4F52564F, 0x444F4D31, 0x9A76FF2E, 0x739AD75C};
inline constexpr CClassID CDOMVisualBrush{0x4F52564F, 0x444F4D31, 0x0F57AE32, 0xDCA0530C};
inline constexpr CClassID CDOMVisualRoot{0x4F52564F, 0x444F4D31, 0xF565A406, 0x93572F7E};
inline constexpr CClassID CDOMWMPImage{0x4F52564F, 0x444F4D31, 0x5DB0C31B, 0xE35BFECD};
inline constexpr CClassID CKPLNamespace{0x4F52564F, 0x444F4D31, 0x171605BA, 0x1F2E207C};
inline constexpr CClassID IDOMPDFSecurityInfo{0x4F52564F, 0x444F4D31, 0xA510B6AC, 0x3B7E5662};

}  // namespace KPL::DOMClassID

// The maker's XML namespaces of the XPS markup: the extension attributes
// ("wbx"), the annotations ("wbav1") and the print tickets ("orvo").
#pragma once

namespace KPL {

inline constexpr const char kXPSMakerExtensionNamespace[] = "http://schemas.orvo.example/xps/extensions/2026";
inline constexpr const char kXPSMakerAnnotationNamespace[] = "http://schemas.orvo.example/xps/annotations/v1";
// The content type of a fixed page's annotations part (its relationship
// type is kSystemAnnotationRelationship of kplxmlnames.h).
inline constexpr const char kXPSMakerAnnotationsContentType[] = "application/vnd.orvo.xps-annotations+xml";
inline constexpr const char kXPSMakerPrintTicketNamespace[] = "http://schemas.orvo.example/printing/2026/keywords";
inline constexpr const char kMarkupCompatibilityNamespace[] =
    "http://schemas.openxmlformats.org/markup-compatibility/2006";

}  // namespace KPL

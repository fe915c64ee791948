#pragma once
// The page's style sheet and script, embedded at build time from
// report_html/report.css and report_html/report.js (NUL-terminated, the
// files' bytes unchanged).

namespace vexilor {

extern const char kReportStyle[];
extern const char kReportScript[];

}  // namespace vexilor

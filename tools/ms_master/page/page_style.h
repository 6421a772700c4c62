// The status page's style sheet, inlined by RenderStatusPage.
#pragma once

namespace ms_master {

extern const char kPageStyle[];

}  // namespace ms_master

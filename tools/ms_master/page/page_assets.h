// The status page's style sheet and script, inlined by RenderStatusPage.
#pragma once

namespace ms_master {

extern const char kPageStyle[];
// "%NAMED%" in it stands for how many silent servers the page names.
extern const char kPageScript[];

}  // namespace ms_master

// The status page's script, inlined by RenderStatusPage.
#pragma once

namespace ms_master {

// "%NAMED%" in it stands for how many silent servers the page names.
extern const char kPageScript[];

}  // namespace ms_master

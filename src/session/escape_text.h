// The one escape that rendered message text gets before the host shows it as markup.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::session {

// The five markup characters as entities (&amp; &lt; &gt; &#34; &#39;), then every newline as "<br>".
std::string escape_text(std::string_view text);

}  // namespace kestrel::session

// Text from files (names of files, messages that quote them) made safe to
// show on a terminal: the library's one escaping, which its messages use for
// the names they embed.
#include <zorva_console/console.hpp>
#include <zorva_mod_lib/formats.hpp>

namespace zorva::console {

std::string escape_for_terminal(std::string_view utf8, bool keep_line_ends) {
    return zorva::escape_control_characters(utf8, keep_line_ends);
}

}  // namespace zorva::console

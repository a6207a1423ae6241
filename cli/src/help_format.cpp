/*
 * Builds the three parts of an option's help entry: its names, its value type, and its description
 * with notes in brackets. The helpers cut CLI11's type name at the first colon, so that the type
 * stands beside the option and the accepted values go into the notes. Nothing is kept between
 * calls; each part is worked out from the option alone.
 */
#include "help_format.h"

#include <regex>
#include <sstream>

namespace cli {
namespace {

// CLI11 names an option's values "TYPE:what the validators accept", as
// "INT:INT in [2 - 1000]" or "TEXT:{counts,rate}".
std::string value_type(const CLI::Option *option)
{
    const std::string name = option->get_type_name();
    // Without a colon find gives npos, and substr then keeps the whole name.
    return name.substr(0, name.find(':'));
}

// What the validators accept, in words: "2 to 1000", "counts or rate".
std::string accepted_values(const CLI::Option *option)
{
    const std::string name = option->get_type_name();
    const auto colon = name.find(':');
    if (colon == std::string::npos) return "";
    std::string what = name.substr(colon + 1);
    std::smatch range;
    // The whole text must match, so validator text of another shape falls through to the cases
    // below.
    if (std::regex_match(what, range, std::regex(R"([A-Z]+ in \[(\S+) - (\S+)\])")))
        return range[1].str() + " to " + range[2].str();
    if (what.size() > 2 && what.front() == '{' && what.back() == '}') {
        what = what.substr(1, what.size() - 2);
        // Only the last comma becomes "or": "a,b,c" gives "a, b or c". A single value has no comma
        // and is returned as it is.
        const auto last = what.rfind(',');
        std::string words = std::regex_replace(what.substr(0, last), std::regex(","), ", ");
        return last == std::string::npos ? what : words + " or " + what.substr(last + 1);
    }
    return what;
}

// A description that names every value of a set says enough.
bool names_every_value(const CLI::Option *option)
{
    const std::string name = option->get_type_name();
    const auto open = name.find(":{");
    if (open == std::string::npos || name.back() != '}') return false;
    // The 3 counts ":{" and "}": for "TEXT:{counts,rate}", 18 - 4 - 3 leaves the 11 characters
    // "counts,rate".
    std::istringstream values(name.substr(open + 2, name.size() - open - 3));
    for (std::string value; std::getline(values, value, ',');)
        if (option->get_description().find(value) == std::string::npos) return false;
    return true;
}

}  // namespace

std::string HelpFormatter::make_option_name(const CLI::Option *option, bool positional) const
{
    if (positional) return option->get_name(true, false);
    std::string names;
    for (const std::string &s : option->get_snames()) names += (names.empty() ? "-" : ", -") + s;
    for (const std::string &l : option->get_lnames()) names += (names.empty() ? "--" : ", --") + l;
    return names;
}

std::string HelpFormatter::make_option_opts(const CLI::Option *option) const
{
    // CLI11 marks an option without an upper limit on its values with this maximum.
    const bool many = option->get_expected_max() == CLI::detail::expected_max_vector_size;
    if (option->get_positional()) return many ? "..." : "";  // the name says what it is
    const std::string type = option->get_type_size() == 0 ? "" : value_type(option);  // none for a flag
    return type.empty() ? "" : " " + type + (many ? "..." : "");
}

std::string HelpFormatter::make_option_desc(const CLI::Option *option) const
{
    // Each later note checks whether notes is still empty, so "; " stands only between notes.
    std::string notes = option->get_type_size() == 0 || names_every_value(option) ? "" : accepted_values(option);
    if (!option->get_default_str().empty())
        notes += (notes.empty() ? "default " : "; default ") + option->get_default_str();
    for (const CLI::Option *other : option->get_excludes())
        notes += (notes.empty() ? "not with " : "; not with ") + other->get_name();
    if (option->get_required() && !option->get_positional()) notes += notes.empty() ? "required" : "; required";
    return option->get_description() + (notes.empty() ? "" : " (" + notes + ")");
}

}  // namespace cli

/*
 * Loads an XML file into a boost property tree and answers dotted-path lookups and strict unsigned
 * and boolean conversions of element text. load wraps every read failure in xml_parser_error
 * carrying the file path. find is the single lookup the text and number helpers build on.
 * Conversions go through a classic-locale string stream that must consume the whole text.
 */
#include "server/config/config_tree.h"

#include <fstream>
#include <istream>
#include <locale>
#include <sstream>

#include <boost/property_tree/xml_parser.hpp>

namespace vorn {

namespace {

// Reads one T and then requires that only white space remains. Example: " 42 " gives 42, while
// "42x" still has x after the space skip so eof is never reached and none is returned.
template <typename T>
boost::optional<T> stream_convert(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    T value{};
    in >> value;
    if (in.fail()) return boost::none;
    // Skipping white space when eof is already set would set failbit, so the skip runs only when
    // characters remain.
    if (!in.eof()) in >> std::ws;
    if (in.fail() || !in.eof()) return boost::none;
    return value;
}

}  // namespace

config_tree::tree config_tree::load(const std::string& path) {
    using boost::property_tree::xml_parser_error;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw xml_parser_error("cannot open file", path, 0);
    tree t;
    try {
        boost::property_tree::read_xml(in, t, boost::property_tree::xml_parser::no_comments);
    } catch (const xml_parser_error& e) {
        // Rethrown so the message carries the file path together with the parser's line.
        throw xml_parser_error(e.message(), path, e.line());
    } catch (const std::exception& e) {
        // A stream failure (a directory, an I/O error) reported like any other read error.
        throw xml_parser_error(e.what(), path, 0);
    }
    return t;
}

const config_tree::tree* config_tree::find(const tree& t, const std::string& path) {
    // The path splits only on '.', and each segment matches the first child of that name.
    auto child = t.get_child_optional(tree::path_type(path, '.'));
    return child ? &*child : nullptr;
}

boost::optional<std::string> config_tree::text(const tree& t, const std::string& path) {
    const tree* node = find(t, path);
    if (!node) return boost::none;
    return node->data();
}

std::string config_tree::text_or(const tree& t, const std::string& path, const std::string& def) {
    return text(t, path).value_or(def);
}

boost::optional<bool> config_tree::convert_bool(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    bool value = false;
    in >> value;
    // The numeric form (0 or 1) is tried first; on failure the state is cleared and the text is
    // reread with boolalpha so "true" and "false" are accepted. Example: "2" fails both reads and
    // gives none.
    if (in.fail()) {
        in.clear();
        in.setf(std::ios_base::boolalpha);
        in >> value;
    }
    if (in.fail()) return boost::none;
    if (!in.eof()) in >> std::ws;
    if (in.fail() || !in.eof()) return boost::none;
    return value;
}

// The pointer argument only selects the overload by width; it is never dereferenced.
boost::optional<std::uint16_t> config_tree::convert_unsigned(const std::string& text, std::uint16_t*) {
    return stream_convert<std::uint16_t>(text);
}

boost::optional<std::uint32_t> config_tree::convert_unsigned(const std::string& text, std::uint32_t*) {
    return stream_convert<std::uint32_t>(text);
}

boost::optional<std::uint64_t> config_tree::convert_unsigned(const std::string& text, std::uint64_t*) {
    return stream_convert<std::uint64_t>(text);
}

}  // namespace vorn

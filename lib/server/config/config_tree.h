// Reading the XML configuration tree.
//
// Keys are element paths joined by '.'; names match exactly and the first of repeated
// elements counts. Element text is taken literally. A number converts as formatted stream
// input of its type in the classic locale: leading and trailing white space is allowed, a
// leading '-' wraps modulo 2^width, and an empty text, any other trailing character or a
// value beyond the type's range does not convert. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

namespace vorn {

class config_tree {
public:
    using tree = boost::property_tree::ptree;

    // Parses an XML file (comments dropped). Throws boost::property_tree::xml_parser_error,
    // whose text names the file (and the line where one applies), when the file cannot be
    // opened or read or is not well-formed XML. An empty file gives an empty tree.
    static tree load(const std::string& path);

    // The element at `path`, when it exists.
    static const tree* find(const tree& t, const std::string& path);
    static bool present(const tree& t, const std::string& path) { return find(t, path) != nullptr; }

    // The element's text, when it exists.
    static boost::optional<std::string> text(const tree& t, const std::string& path);
    static std::string text_or(const tree& t, const std::string& path, const std::string& def);

    // The element's text converted to T; none when missing or not converting.
    template <typename T>
    static boost::optional<T> number(const tree& t, const std::string& path) {
        const tree* node = find(t, path);
        if (!node) return boost::none;
        return convert<T>(node->data());
    }
    template <typename T>
    static T number_or(const tree& t, const std::string& path, T def) {
        return number<T>(t, path).value_or(def);
    }

    template <typename T>
    static boost::optional<T> convert(const std::string& text) {
        static_assert(std::is_unsigned<T>::value && !std::is_same<T, bool>::value,
                      "unsigned integer keys only");
        return convert_unsigned(text, static_cast<T*>(nullptr));
    }

    // "0"/"1"/"true"/"false" (as a stream reads a bool, numbers first, then words),
    // white space around allowed; none otherwise.
    static boost::optional<bool> convert_bool(const std::string& text);

private:
    static boost::optional<std::uint16_t> convert_unsigned(const std::string& text, std::uint16_t*);
    static boost::optional<std::uint32_t> convert_unsigned(const std::string& text, std::uint32_t*);
    static boost::optional<std::uint64_t> convert_unsigned(const std::string& text, std::uint64_t*);
};

}  // namespace vorn

// A quick reader of the plain XML a record's rendering holds: elements, attributes quoted either
// way and text, with no reference, comment, CDATA section, declaration or processing instruction.
// It makes the very nodes the property tree's XML parser makes of such text (the parser with
// comment nodes, reading a NUL-terminated copy in place), in the parser's own document, without
// copying the text and without a separate pass for the nesting. Anything else it declines, and
// the caller hands the text to that parser, which accepts, refuses and decodes it as always.
#pragma once

#include <string>

#include <boost/property_tree/detail/rapidxml.hpp>

namespace Velun {

// Reads the text into the document (which must be empty) and returns true when the text is plain
// XML nested at most `maxDepth` elements deep; the nodes' names and values then point into the
// text, which must stay as it is while they are used. Returns false, leaving nodes in the document
// that the caller clears, for any other text: references, comments, CDATA, "<!" and "<?" nodes, a
// byte order mark, a NUL, "<" or ">" inside an attribute value, deeper nesting, and text the
// parser refuses.
bool readPlainXml(const std::string& text, boost::property_tree::detail::rapidxml::xml_document<char>& document,
                  int maxDepth);

}  // namespace Velun

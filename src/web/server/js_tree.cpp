/*
 * Collects tree nodes as the text of a JavaScript array and renders it, with the controls around
 * it, through a page template. The add methods each append one object to treeData, which opens
 * with a bracket that only render() closes. The shorter addChildNode() hangs its node under the
 * latest root, so a root has to be added first. Ids, texts and details go through stripTreeText(),
 * because they are pasted between single quotes with no further escaping.
 */
#include "web/server/js_tree.h"

#include "platform/common/html.h"
#include "web/server/page_template.h"
#include "web/server/script_text.h"

namespace Velun {

namespace {

// The tree's markup and script. The tree's name appears escaped for the markup (JSTREE_ID) and as
// a string literal in the script (JSTREE_ID_JS); the filter is a quoted, escaped attribute value.
// The script waits for the whole page: jQuery comes with the frame's scripts at the end of the
// page, and jsTree (loaded deferred by the page) joins that one jQuery.
constexpr const char* TREE_TEMPLATE =
    "<input type=\"hidden\" name=\"SELECTED_NODES_IDS_@@@JSTREE_ID@@@\" id=\"SELECTED_NODES_IDS_@@@JSTREE_ID@@@\">\r\n"
    "Filter: <input type=\"text\" id=\"search_@@@JSTREE_ID@@@\" value=\"@@@JSTREE_FILTER@@@\" >\r\n"
    "<button type=\"button\" id=\"clear_@@@JSTREE_ID@@@\">Clear</button>\r\n"
    "<button type=\"button\" id=\"select_all_@@@JSTREE_ID@@@\">Select All</button>\r\n"
    "<button type=\"button\" id=\"deselect_all_@@@JSTREE_ID@@@\">Un-select All</button>\r\n"
    "<div id=\"@@@JSTREE_ID@@@\"></div>\r\n"
    "<br><label type=\"label\" id=\"total_selected_events_@@@JSTREE_ID@@@\"></label><br>\r\n"
    "<textarea id=\"output_@@@JSTREE_ID@@@\" name=\"output_@@@JSTREE_ID@@@\" rows=\"5\" cols=\"40\" "
    "@@@TEXTAREA_DISABLED@@@></textarea>\r\n"
    "<script>\r\n"
    "document.addEventListener('DOMContentLoaded', function () {\r\n"
    "  var id = @@@JSTREE_ID_JS@@@;\r\n"
    "  var lineTag = @@@LINE_TAG@@@;\r\n"
    "  var byId = function (prefix) { return $(document.getElementById(prefix + id)); };\r\n"
    "  var tree = byId('');\r\n"
    "  var search = byId('search_');\r\n"
    "  tree.jstree({ 'plugins' : [@@@PLUGINS@@@],\r\n"
    "    'core' : { 'data' : @@@JSTREE_JSON@@@, 'animation' : false, 'expand_selected_onload' : true,\r\n"
    "               'themes' : { 'icons' : false } },\r\n"
    "    'search' : { 'show_only_matches' : true, 'show_only_matches_children' : true } });\r\n"
    "  search.on('keyup change', function () { tree.jstree(true).search(search.val()); });\r\n"
    "  tree.on('loaded.jstree', function () { tree.jstree(true).search(search.val()); });\r\n"
    "  byId('clear_').on('click', function () { search.val('').change().focus(); });\r\n"
    "  tree.on('changed.jstree', function (e, data) {\r\n"
    "    byId('SELECTED_NODES_IDS_').val(data.selected.join(','));\r\n"
    "    var output = byId('output_');\r\n"
    "    var leaves = 0;\r\n"
    "    var text = '';\r\n"
    "    $.each(data.selected, function (i, nodeId) {\r\n"
    "      var node = data.instance.get_node(nodeId);\r\n"
    "      if (data.instance.is_leaf(node)) { text += node.id + '\\r\\n'; leaves++; }\r\n"
    "    });\r\n"
    "    output.val(text);\r\n"
    "    byId('total_selected_events_').text(lineTag + leaves);\r\n"
    "  });\r\n"
    "  byId('select_all_').on('click', function () { tree.jstree(true).select_all(); });\r\n"
    "  byId('deselect_all_').on('click', function () { tree.jstree(true).deselect_all(); });\r\n"
    "});\r\n"
    "</script>\r\n";

}  // namespace

// Tests single bytes against ASCII ranges, so quotes, angle brackets, backslashes, hyphens and the
// bytes of non-ASCII characters drop out: "disk-1<a>" becomes "disk1a". Ids that differ only in
// dropped characters become equal, so callers need ids that stay distinct after stripping.
std::string stripTreeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_' || c == '.' ||
        c == ' ' || c == '\t') {
      out += c;
    }
  }
  return out;
}

JSTree::JSTree(const std::string& name, const std::string& filter, const std::string& lineTag, bool checkboxPlugin,
               bool wholerowPlugin, bool /*unused*/, bool sortPlugin)
    : Field(name),
      lineTag(lineTag),
      filter(filter),
      checkboxPlugin(checkboxPlugin),
      wholerowPlugin(wholerowPlugin),
      sortPlugin(sortPlugin) {}

void JSTree::addRootNode(const JSTreeNode& node) {
  // Kept in stripped form, since children repeat it as their 'parent' and it must match the 'id'
  // written here.
  lastRootId = stripTreeText(node.id);
  // jsTree takes '#' as the parent of a top-level node. The comma may stay after the last object
  // too: a JavaScript array literal allows it, though strict JSON would not.
  treeData += "{'id' : '" + lastRootId + "' , 'parent' : '#' , 'text' : '" + stripTreeText(node.text) + "' } ,";
}

void JSTree::addChildNode(const JSTreeNode& node) { appendChild(node, lastRootId); }

void JSTree::addChildNode(const JSTreeNode& node, const std::string& parentId) {
  // Stripped like the ids in the array: the node given as "a-1" is stored as "a1", and the raw
  // text would not find it.
  appendChild(node, stripTreeText(parentId));
}

// Expects parent to be stripped already. The bold tags are added after stripping, which would
// otherwise remove their brackets. Both branches end shown with the closing quote and comma of
// 'text', so 'state' can follow directly: text "Disk" with detail "sda" gives 'text' : 'Disk -
// sda' , and then the state.
void JSTree::appendChild(const JSTreeNode& node, const std::string& parent) {
  const std::string text = stripTreeText(node.text);
  const std::string detail = stripTreeText(node.detail);
  std::string shown;
  if (!detail.empty()) {
    shown = (node.bold ? "<b>" + text + "</b>" : text) + " - " + detail + "' ,";
  } else {
    shown = (node.bold ? "<b>" + text + "</b>" : text) + "' , ";
  }
  treeData += "{'id' : '" + stripTreeText(node.id) + "' , 'parent' : '" + parent + "' , 'text' : '" + shown +
              (node.selected ? " 'state' : { 'selected' : true } } ," : " 'state' : { 'selected' : false } } ,");
}

std::string JSTree::pluginList() const {
  // Listed whatever the flags say, because the script calls jsTree's search() for the filter box.
  // The result goes between the brackets of the script's plugin list, so it has none of its own.
  std::string plugins = "'search'";
  if (sortPlugin) plugins += ", 'sort'";
  if (checkboxPlugin) plugins += ", 'checkbox'";
  if (wholerowPlugin) plugins += ", 'wholerow'";
  return plugins;
}

std::string JSTree::render() {
  PageTemplate page(TREE_TEMPLATE);
  // The bracket is added to a copy, so treeData stays open and nodes can still be added after a
  // render.
  page.set("JSTREE_JSON", treeData + "]", PageTemplate::ONE_SHOT);
  page.set("JSTREE_ID", htmlEscape(name), PageTemplate::ONE_SHOT);
  page.set("JSTREE_ID_JS", scriptString(name), PageTemplate::ONE_SHOT);
  page.set("LINE_TAG", scriptString(lineTag), PageTemplate::ONE_SHOT);
  page.set("JSTREE_FILTER", htmlEscape(filter), PageTemplate::ONE_SHOT);
  page.set("PLUGINS", pluginList(), PageTemplate::ONE_SHOT);
  // Browsers leave a disabled text area out of the post; with outputDisabled false, the list of
  // leaf ids is posted as well.
  page.set("TEXTAREA_DISABLED", outputDisabled ? "disabled" : "", PageTemplate::ONE_SHOT);
  return page.render();
}

}  // namespace Velun

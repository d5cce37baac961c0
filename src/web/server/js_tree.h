// A tree of selectable items with a filter box, select-all and clear buttons, a count of the
// selected leaves and a read-only list of their ids, drawn in the browser by jsTree. The ids of
// the selected nodes travel back in the hidden input "SELECTED_NODES_IDS_" + the tree's name.
#pragma once

#include <string>

#include "web/server/field.h"

namespace Velun {

struct JSTreeNode {
  JSTreeNode(std::string id, std::string text, std::string detail = {}, bool bold = false, bool selected = false)
      : id(std::move(id)), text(std::move(text)), detail(std::move(detail)), bold(bold), selected(selected) {}
  std::string id;
  std::string text;
  std::string detail;
  bool bold;
  bool selected;
};

class JSTree : public Field {
 public:
  // The sixth argument is accepted and not used.
  JSTree(const std::string& name, const std::string& filter, const std::string& lineTag, bool checkboxPlugin,
         bool wholerowPlugin, bool unused, bool sortPlugin);

  void addRootNode(const JSTreeNode& node);
  void addChildNode(const JSTreeNode& node);
  void addChildNode(const JSTreeNode& node, const std::string& parentId);
  std::string render() override;
  std::string pluginList() const;

  std::string lineTag;
  std::string treeData = "[";
  std::string filter;
  std::string lastRootId;
  bool checkboxPlugin;
  bool wholerowPlugin;
  bool outputDisabled = true;
  bool sortPlugin;

 private:
  void appendChild(const JSTreeNode& node, const std::string& parent);
};

// Only dots, word characters and blanks are kept: nothing that could end the tree's quoted texts.
std::string stripTreeText(const std::string& text);

}  // namespace Velun

#include "platform/dialog/resource_table.h"

namespace {

// Set once by the program before its first dialog, read on the same (UI) thread afterwards.
ResourceTable& Table() {
    static ResourceTable table{nullptr, nullptr, nullptr};
    return table;
}

}  // namespace

void SetResourceTable(const ResourceTable& table) {
    Table() = table;
}

const DialogTemplate* FindDialogTemplate(unsigned id) {
    return Table().findDialog != nullptr ? Table().findDialog(id) : nullptr;
}

const std::vector<MenuItemTemplate>* FindMenuTemplate(unsigned id) {
    return Table().findMenu != nullptr ? Table().findMenu(id) : nullptr;
}

QIcon LoadResourceIcon(unsigned id) {
    return Table().loadIcon != nullptr ? Table().loadIcon(id) : QIcon();
}

/*
 * Builds context menus from filler callbacks, either ahead of a menu's existing actions or as a
 * new popup that deletes itself on closing.
 */
#include "widgets/ControlMenu.h"

#include <QAction>
#include <QList>

namespace widgets {

void PrependToMenu(QMenu& menu, const MenuFiller& fill) {
  if (!fill) return;
  const QList<QAction*> own = menu.actions();
  fill(menu);
  // An unchanged count means the filler added nothing, so no stray separator appears.
  if (own.isEmpty() || menu.actions().size() == own.size()) return;
  for (QAction* action : own) menu.removeAction(action);  // still owned by the menu
  menu.addSeparator();
  menu.addActions(own);
}

void PopUpMenu(QWidget* owner, const MenuFiller& fill, const QPoint& globalPos) {
  if (!fill) return;
  auto* menu = new QMenu(owner);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  fill(*menu);
  if (menu->isEmpty()) {
    delete menu;
    return;
  }
  menu->popup(globalPos);
}

}  // namespace widgets

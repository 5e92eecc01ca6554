#pragma once

#include <QMenu>
#include <functional>

namespace widgets {

// What a control's or a window's context menu begins with, supplied by whoever works the controls
// from elsewhere (the MIDI layer's learn and forget). It appends its actions to the menu it is
// given; a control's own actions (an edit field's) follow them, below a separator.
using MenuFiller = std::function<void(QMenu& menu)>;

// Runs `fill` on `menu` and moves the actions the menu held before to the end, after a separator.
void PrependToMenu(QMenu& menu, const MenuFiller& fill);

// Opens a menu at `globalPos` holding what `fill` adds; nothing opens when it adds nothing.
void PopUpMenu(QWidget* owner, const MenuFiller& fill, const QPoint& globalPos);

}  // namespace widgets

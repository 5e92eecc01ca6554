#include "setwindow/SetWindow.h"

#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "engine/SampleEngine.h"
#include "module/ModuleForm.h"
#include "widgets/ErrorBox.h"
#include "widgets/Form.h"

namespace setwindow {

SetWindow::SetWindow(engine::SampleEngine& engine, WindowList windows, QWidget* parent)
    : QWidget(parent, Qt::Window), engine_(engine), windows_(std::move(windows)) {
  widgets::KeepExactCaption(this);
  setWindowTitle(QStringLiteral("Set"));
  setWindowIcon(widgets::ProgramIcon());
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(640, 120);
  resize(1000, 420);
  setAutoFillBackground(true);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, QColor(12, 14, 18));
  dark.setColor(QPalette::WindowText, QColor(220, 224, 228));
  setPalette(dark);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFocusPolicy(Qt::NoFocus);  // arrows move the selection, not the view
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  list_ = new QWidget(scroll_);
  list_->setPalette(dark);
  list_->setAutoFillBackground(true);
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(6, 6, 6, 6);
  listLayout_->setSpacing(6);
  empty_ = new QLabel(QStringLiteral("No module window is open."), list_);
  QFont hint;
  hint.setPixelSize(18);
  empty_->setFont(hint);
  empty_->setAlignment(Qt::AlignCenter);
  listLayout_->addWidget(empty_);
  listLayout_->addStretch(1);
  scroll_->setWidget(list_);
  layout->addWidget(scroll_);

  timer_.setInterval(kTickMs);
  connect(&timer_, &QTimer::timeout, this, [this] { widgets::RunGuarded([this] { Refresh(); }); });
}

void SetWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Refresh();
  timer_.start();
  setFocus();
}

void SetWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Nothing is read while nobody looks.
  timer_.stop();
}

void SetWindow::FollowWindows() {
  const std::vector<module::TModuleForm*> open =
      windows_ ? windows_() : std::vector<module::TModuleForm*>();
  const bool same =
      std::equal(open.begin(), open.end(), rows_.begin(), rows_.end(),
                 [](module::TModuleForm* form, SetRow* row) { return row->Form() == form; });
  if (same) return;
  module::TModuleForm* const selected =
      selection_ && *selection_ < rows_.size() ? rows_[*selection_]->Form() : nullptr;
  // Every step below costs the same per row however many there are: a set of thousands of windows
  // opens while the window follows it.
  QHash<module::TModuleForm*, SetRow*> byForm;
  byForm.reserve(static_cast<qsizetype>(rows_.size()));
  for (SetRow* row : rows_) {
    if (row->Form() != nullptr) byForm.insert(row->Form(), row);
  }
  std::vector<SetRow*> next;
  next.reserve(open.size());
  for (module::TModuleForm* form : open) {
    const auto kept = byForm.constFind(form);
    if (kept != byForm.constEnd()) {
      next.push_back(*kept);
      byForm.erase(kept);
    } else {
      next.push_back(new SetRow(form, list_));
    }
  }
  std::vector<SetRow*> gone;  // the rows of windows that closed
  for (SetRow* row : rows_) {
    if (row->Form() == nullptr || byForm.contains(row->Form())) gone.push_back(row);
  }
  const std::size_t from = gone.empty() && std::equal(rows_.begin(), rows_.end(), next.begin())
                               ? rows_.size()  // windows that opened: their rows join at the end
                               : 0;
  if (from == 0) {
    // The rows out of the list from its end (the label and the stretch stay), so that neither
    // taking them out nor deleting the gone ones searches the list, nor does putting the others
    // back, as they are in no list any more.
    for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) delete listLayout_->takeAt(i);
    for (SetRow* row : gone) delete row;
    for (SetRow* row : next) row->setAttribute(Qt::WA_LaidOut, false);
  }
  for (std::size_t i = from; i < next.size(); ++i) {
    listLayout_->insertWidget(static_cast<int>(i), next[i]);
  }
  rows_ = std::move(next);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    if (rows_[i]->Number() != number) {
      rows_[i]->SetNumber(number);
      if (OnRowNumbered) OnRowNumbered(*rows_[i]);
    }
  }
  empty_->setVisible(rows_.empty());
  selection_.reset();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (selected != nullptr && rows_[i]->Form() == selected) selection_ = i;
  }
  Select(selection_);
}

RowView SetWindow::ViewOf(module::TModuleForm& form) const {
  RowView view;
  view.name = form.windowTitle();
  const int32_t slot = form.SlotIndex;
  if (const std::optional<engine::SlotState> state = engine_.State(slot)) {
    view.hasSample = true;
    view.playing = state->playing;
    view.position = state->positionFrame;
  }
  if (const std::optional<engine::SampleFacts> facts = engine_.Facts(slot)) {
    view.frames = facts->frames;
  }
  view.steps = StepsOf(form.StepE->Text());
  if (ClockOf) view.clock = ClockOf(form);
  if (LoadProgressOf) view.loadProgress = LoadProgressOf(form);
  if (const std::optional<engine::SlotPeak> peak = engine_.TakePeak(slot)) {
    view.peakLeft = peak->left;
    view.peakRight = peak->right;
  }
  return view;
}

void SetWindow::Refresh() {
  FollowWindows();
  // Only the rows in view are read and brought up to date: with thousands of windows open,
  // reading every row took most of the UI thread (and kept every voice's meter worked out in the
  // mixer). A row scrolled into view is up to date at the next reading. Rows the list has not
  // laid out yet stand at its top and are read.
  const int top = -list_->y();
  const int bottom = top + scroll_->viewport()->height();
  for (SetRow* row : rows_) {
    if (row->y() + row->height() < top || row->y() > bottom) continue;
    module::TModuleForm* form = row->Form();
    if (form == nullptr) continue;
    // The waveform is asked for until it is made, and again when the window holds another sample.
    row->Wave->SetWaveform(engine_.SampleWaveform(form->SlotIndex));
    row->Show(ViewOf(*form));
  }
}

void SetWindow::Select(std::optional<std::size_t> index) {
  if (index && *index >= rows_.size()) index.reset();
  selection_ = index;
  for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i]->SetSelected(selection_ == i);
  if (selection_) scroll_->ensureWidgetVisible(rows_[*selection_]);
}

std::optional<std::size_t> SetWindow::RowOfDigitKey(int key, Qt::KeyboardModifiers modifiers,
                                                    quint32 nativeScanCode) {
  auto digitRow = [](int digit) -> std::size_t {
    return digit == 0 ? 9 : static_cast<std::size_t>(digit - 1);
  };
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return digitRow(key - Qt::Key_0);
  if (!(modifiers & Qt::ShiftModifier)) return std::nullopt;
  // The characters Shift makes of 1 to 9 and 0 on a US layout.
  static const int kShifted[10] = {Qt::Key_ParenRight,  Qt::Key_Exclam,    Qt::Key_At,
                                   Qt::Key_NumberSign,  Qt::Key_Dollar,    Qt::Key_Percent,
                                   Qt::Key_AsciiCircum, Qt::Key_Ampersand, Qt::Key_Asterisk,
                                   Qt::Key_ParenLeft};
  for (int digit = 0; digit < 10; ++digit) {
    if (key == kShifted[digit]) return digitRow(digit);
  }
  // X11 key codes of the digit row, 1 to 9 then 0, whatever the layout makes of them.
  if (nativeScanCode >= 10 && nativeScanCode <= 19) return nativeScanCode - 10;
  return std::nullopt;
}

void SetWindow::keyPressEvent(QKeyEvent* event) {
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  const bool plain = (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0;
  if (plain) {
    if (const auto row = RowOfDigitKey(event->key(), modifiers, event->nativeScanCode())) {
      if (*row < rows_.size()) {
        if (modifiers & Qt::ShiftModifier) {
          rows_[*row]->PressPause();
        } else {
          rows_[*row]->PressPlay();
        }
      }
      event->accept();
      return;
    }
    switch (event->key()) {
      case Qt::Key_Down:
        if (!rows_.empty()) Select(selection_ ? std::min(*selection_ + 1, rows_.size() - 1) : 0);
        event->accept();
        return;
      case Qt::Key_Up:
        if (!rows_.empty()) Select(selection_ && *selection_ > 0 ? *selection_ - 1 : 0);
        event->accept();
        return;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        if (selection_) rows_[*selection_]->PressPlay();
        event->accept();
        return;
      default:
        break;
    }
  }
  QWidget::keyPressEvent(event);
}

}  // namespace setwindow

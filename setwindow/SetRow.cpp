/*
 * Builds and updates one row that stands for a module window, and passes its presses on to that
 * window's own buttons. The constructor makes the child widgets once; after that, each Show call
 * takes a fresh RowView, works out whether a load has run long enough to appear, and hands the
 * same view to the labels, waveform and meter. The values last shown are kept so that unchanged
 * labels are left alone. The form may be null, so the presses test it first.
 */
#include "setwindow/SetRow.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "module/ModuleForm.h"

namespace setwindow {

namespace {

QFont StageFont(int pixelSize, bool bold) {
  QFont font;
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

widgets::Button* MakeButton(const QString& caption, QWidget* parent) {
  auto* button = new widgets::Button(caption, parent);
  button->setFont(StageFont(17, true));
  button->setFixedSize(84, 52);
  // The keys go to the Set window, which works the rows.
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

}  // namespace

QColor StateColour(RowState state) {
  switch (state) {
    case RowState::Playing:
      return {70, 220, 110};
    case RowState::Waiting:
      return {255, 150, 30};
    case RowState::Paused:
      return {240, 210, 70};
    case RowState::Loading:
      return {120, 190, 255};
    case RowState::Stopped:
      return {170, 175, 180};
    case RowState::NoSample:
      return {120, 90, 90};
  }
  return {170, 175, 180};
}

SetRow::SetRow(module::TModuleForm* form, QWidget* parent) : QWidget(parent), form_(form) {
  setMinimumHeight(72);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->setSpacing(10);

  NumberLabel = new QLabel(this);
  NumberLabel->setFont(StageFont(26, true));
  NumberLabel->setFixedWidth(40);
  NumberLabel->setAlignment(Qt::AlignCenter);
  NumberLabel->setStyleSheet(QStringLiteral("color: rgb(200, 205, 210);"));
  layout->addWidget(NumberLabel);

  NameButton = new QPushButton(this);
  NameButton->setFlat(true);
  NameButton->setFocusPolicy(Qt::NoFocus);
  NameButton->setFont(StageFont(18, true));
  NameButton->setFixedWidth(180);
  NameButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  NameButton->setStyleSheet(
      QStringLiteral("QPushButton { color: rgb(235, 238, 240); text-align: left; border: none; }"
                     "QPushButton:hover { color: rgb(140, 210, 255); }"));
  NameButton->setToolTip(QStringLiteral("Bring the window to the front"));
  connect(NameButton, &QPushButton::clicked, this, [this] { BringWindowForward(); });
  layout->addWidget(NameButton);

  Wave = new WaveView(this);
  // The stretch of 1 gives the waveform the width that the fixed-width widgets leave.
  layout->addWidget(Wave, 1);

  auto* stateBox = new QVBoxLayout();
  stateBox->setSpacing(0);
  StateLabel = new QLabel(this);
  StateLabel->setFont(StageFont(18, true));
  StateLabel->setFixedWidth(130);
  WaitingLabel = new QLabel(this);
  WaitingLabel->setFont(StageFont(14, true));
  WaitingLabel->setFixedWidth(130);
  WaitingLabel->setStyleSheet(QStringLiteral("color: rgb(255, 150, 30);"));
  WaitingLabel->hide();
  // Equal stretches above and below keep the labels centred, whether or not the waiting line is
  // visible.
  stateBox->addStretch(1);
  stateBox->addWidget(StateLabel);
  stateBox->addWidget(WaitingLabel);
  stateBox->addStretch(1);
  layout->addLayout(stateBox);

  Meter = new LevelMeter(this);
  layout->addWidget(Meter);

  Play = MakeButton(QStringLiteral("PLAY"), this);
  Pause = MakeButton(QStringLiteral("PAUSE"), this);
  Play->OnClick = [this] { PressPlay(); };
  Pause->OnClick = [this] { PressPause(); };
  layout->addWidget(Play);
  layout->addWidget(Pause);
}

module::TModuleForm* SetRow::Form() const {
  return form_.data();
}

void SetRow::SetNumber(int number) {
  if (number == number_) return;
  number_ = number;
  NumberLabel->setText(QString::number(number));
}

void SetRow::SetSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  update();
}

void SetRow::Show(const RowView& given) {
  RowView view = given;
  // A load shows once it has run for a while: a short one looks as if nothing happened.
  if (!view.loadProgress) {
    // Clearing the timer when no load runs lets the next load be timed from its own start.
    loadingSince_.invalidate();
  } else if (!loadingSince_.isValid()) {
    // Started once per load, at the first view that carries progress; restarting it on later views
    // would hold the elapsed time near zero and the load might never show.
    loadingSince_.start();
  }
  view.showLoading = loadingSince_.isValid() && loadingSince_.elapsed() >= kShowLoadingAfterMs;
  if (view.name != name_) {
    name_ = view.name;
    const QFontMetrics metrics(NameButton->font());
    // The button is 180 pixels wide, so the name is shortened in the middle to fit 176; the
    // tooltip carries it whole.
    NameButton->setText(metrics.elidedText(name_, Qt::ElideMiddle, NameButton->width() - 4));
    NameButton->setToolTip(name_);
  }
  const RowState state = StateOf(view);
  // The empty-label test makes the first call write the text even if state_ already equals the new
  // state.
  if (state != state_ || StateLabel->text().isEmpty()) {
    state_ = state;
    StateLabel->setText(StateText(state));
    const QColor colour = StateColour(state);
    StateLabel->setStyleSheet(QStringLiteral("color: rgb(%1, %2, %3);")
                                  .arg(colour.red())
                                  .arg(colour.green())
                                  .arg(colour.blue()));
  }
  const QString waiting = DetailText(view);
  if (waiting != WaitingLabel->text()) {
    WaitingLabel->setText(waiting);
    WaitingLabel->setVisible(!waiting.isEmpty());
  }
  Wave->Show(view);
  // Each call also lets the meter fall by one tick, so the rate of Show calls sets how fast the
  // bars drop.
  Meter->Take(view.peakLeft, view.peakRight);
}

void SetRow::PressPlay() {
  // Clicking the window's own button makes the row take the same path as a press there.
  if (form_ != nullptr) form_->Play->click();
}

void SetRow::PressPause() {
  if (form_ != nullptr) form_->Pause->click();
}

void SetRow::BringWindowForward() {
  if (form_ == nullptr) return;
  // A hidden window has to be shown before raising and activating it can bring it forward.
  form_->show();
  form_->raise();
  form_->activateWindow();
}

void SetRow::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(30, 34, 40));
  if (selected_) {
    // The 4-pixel pen is centred on its line, so an inset of 2 keeps the frame inside the row,
    // within the layout's margins of 8 and 6, where no child covers it.
    painter.setPen(QPen(QColor(0, 170, 255), 4));
    painter.drawRect(rect().adjusted(2, 2, -2, -2));
  }
}

}  // namespace setwindow

/*
 * Shows an available update and starts its installation or download. The host widget pushes a
 * whole state in through setState(), which keeps a copy and rewrites the child widgets from it;
 * the click handlers later read that copy, so they act on the newest state. Installing goes
 * straight to the actions object, or through a confirmation dialog while builds are active.
 */
#include "LarkspireServer/MenuBar/UpdateSection.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "LarkspireServer/MenuBar/MenuBarStyle.hpp"

namespace lark {

using namespace menubar_style;

UpdateSection::UpdateSection(MenuBarActions& actions, std::function<void(WindowDialog)> present, QWidget* parent)
    : QWidget(parent),
      actions_(actions),
      present_(std::move(present)),
      sentence_(new QLabel(this)),
      notes_(new LimitedLabel(this)),
      problem_(new WarningLabel(problemLines, this)),
      install_(new QPushButton(tr("Install and restart"), this)),
      download_(new QPushButton(tr("Download"), this)),
      spinner_(new Spinner(12, this)),
      status_(new QLabel(this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* title = new QLabel(tr("Update available"), this);
  title->setFont(textFont(TextStyle::subheadline, true));
  column->addWidget(title);
  sentence_->setFont(textFont(TextStyle::caption));
  sentence_->setWordWrap(true);
  sentence_->setTextFormat(Qt::PlainText);
  setTextColor(sentence_, secondaryText());
  column->addWidget(sentence_);
  notes_->setFont(textFont(TextStyle::caption));
  notes_->setMaxLines(notesLines);
  notes_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(notes_);
  column->addWidget(problem_);

  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  for (QPushButton* b : {install_, download_}) {
    b->setAutoDefault(false);
    // Together with the fixed size policy this makes the button 16 pixels wider than its hint. The
    // width is taken once, here, so a text set later would not widen it.
    b->setMinimumWidth(b->sizeHint().width() + 16);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(b);
  }
  row->addWidget(spinner_, 0, Qt::AlignVCenter);
  status_->setFont(textFont(TextStyle::caption));
  setTextColor(status_, secondaryText());
  status_->setWordWrap(true);
  row->addWidget(status_, 1);
  row->addStretch(0);  // keeps the buttons on the leading side while no status text shows
  column->addLayout(row);

  connect(install_, &QPushButton::clicked, this, [this] { installOrConfirm(); });
  connect(download_, &QPushButton::clicked, this, [this] {
    // The URL is read at the click rather than captured, so a state that arrived after
    // construction counts.
    if (state_.downloadEnabled) actions_.openDownload(state_.downloadURL);
  });
}

void UpdateSection::setState(const UpdateState& state, bool buildsActive) {
  state_ = state;
  buildsActive_ = buildsActive;
  sentence_->setText(QString::fromStdString(state.sentence));
  notes_->setVisible(state.notes.has_value());
  // An absent text is cleared as well as hidden, so a reader of the label does not get the
  // previous update's notes. The problem and status lines follow the same rule.
  notes_->setFullText(state.notes ? QString::fromStdString(*state.notes) : QString());
  problem_->setVisible(state.problem.has_value());
  problem_->setText(state.problem ? QString::fromStdString(*state.problem) : QString());
  // Exactly one of the two buttons is visible, since both follow the same flag.
  install_->setVisible(!state.showsDownload);
  install_->setEnabled(state.installEnabled);
  download_->setVisible(state.showsDownload);
  download_->setEnabled(state.downloadEnabled);
  download_->setToolTip(QString::fromStdString(state.downloadURL));
  spinner_->setVisible(state.installing);
  status_->setVisible(state.statusText.has_value());
  status_->setText(state.statusText ? QString::fromStdString(*state.statusText) : QString());
}

void UpdateSection::installOrConfirm() {
  if (!buildsActive_) {
    actions_.installUpdate();
    return;
  }
  // The callback captures the actions object and not this widget, so the dialog may outlive the
  // section but not the actions.
  if (present_) present_(installConfirmation([&actions = actions_] { actions.installUpdate(); }));
}

}  // namespace lark

#pragma once
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMap>
#include <QToolButton>
#include <QVariantAnimation>
#include <QWidget>
#include <array>
#include <optional>

#include "LarkspireServer/MenuBar/DialogCard.hpp"
#include "LarkspireServer/MenuBar/MenuBarTiming.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarActions.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarSnapshot.hpp"
#include "LarkspireServer/MenuBar/Model/WindowDialog.hpp"
#include "LarkspireServer/MenuBar/PhoneAppSection.hpp"
#include "LarkspireServer/MenuBar/ProblemSection.hpp"
#include "LarkspireServer/MenuBar/ProjectsSection.hpp"
#include "LarkspireServer/MenuBar/SettingsMenu.hpp"
#include "LarkspireServer/MenuBar/UpdateSection.hpp"
#include "LarkspireServer/MenuBar/WarningLabel.hpp"
#include "Platform/LoginItem.hpp"

namespace lark {

// The tray window's content, 360 px wide: the main page (header, toolchain problem, projects,
// "Remote access" and "iCloud" rows, the update offer) and the phone-app page, between which it
// slides and fades while its height follows each page's measured height. It hosts the in-window
// dialogs. Everything it shows comes from the last snapshot. UI thread only.
class MenuBarView : public QWidget {
  Q_OBJECT
 public:
  enum class Page { main, phoneApp };
  static constexpr int windowWidth = 360;
  static constexpr int padding = 14;

  MenuBarView(MenuBarActions& actions, platform::LoginItem& loginItem, MenuBarTiming timing = {},
              QWidget* parent = nullptr);
  ~MenuBarView() override;

  void setSnapshot(const MenuBarSnapshot& snapshot);
  const MenuBarSnapshot& snapshot() const { return snapshot_; }

  // Switches pages with the slide and fade.
  void showPage(Page page);
  Page page() const { return page_; }
  // The last measured height of each page.
  std::optional<int> pageHeight(Page page) const;

  // The dialog operations: present replaces a shown dialog; confirm runs the action, then dismisses.
  void present(WindowDialog dialog);
  void dismissDialog();
  void confirmDialog(const WindowDialog& dialog);
  // "Remove <name>?"; removes exactly that project when confirmed.
  void confirmRemoval(const Project& project);
  const std::optional<WindowDialog>& dialog() const { return dialog_; }
  const std::optional<WindowDialog>& lastDialog() const { return lastDialog_; }

  // The window's appearance hooks: open, and closed (which also drops the dialog and the page).
  void appeared();
  void disappeared();

  // Runs when the open dialog of the projects section has returned.
  std::function<void()> onOpenPanelReturned;

  QToolButton* phoneButton() const { return phoneButton_; }
  SettingsMenu* settingsMenu() const { return settings_; }
  ProjectsSection* projectsSection() const { return projects_; }
  UpdateSection* updateSection() const { return update_; }
  WarningLabel* toolchainLine() const { return toolchain_; }
  ProblemSection* problemSection(int index) const { return problems_[index].section; }
  PhoneAppSection* phonePage() const { return phonePage_; }
  QWidget* mainPage() const { return mainPage_; }
  DialogCard* dialogCard() const { return card_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct ProblemSlot {
    QWidget* divider = nullptr;
    ProblemSection* section = nullptr;
  };

  void relayout();
  void scheduleRelayout();
  int measure(QWidget* page) const;
  void setProgress(double t);

  MenuBarActions& actions_;
  MenuBarTiming timing_;
  MenuBarSnapshot snapshot_;
  Page page_ = Page::main;
  QMap<Page, int> pageHeights_;
  std::optional<WindowDialog> dialog_;
  std::optional<WindowDialog> lastDialog_;
  int dialogHeight_ = 0;
  double progress_ = 0;  // 0 main page, 1 phone page
  bool relayoutPending_ = false;

  QWidget* pageArea_;
  QWidget* mainPage_;
  PhoneAppSection* phonePage_;
  QGraphicsOpacityEffect* mainFade_;
  QGraphicsOpacityEffect* phoneFade_;
  QToolButton* phoneButton_;
  SettingsMenu* settings_;
  WarningLabel* toolchain_;
  ProjectsSection* projects_;
  std::array<ProblemSlot, 2> problems_;
  QWidget* updateDivider_;
  UpdateSection* update_;
  DialogCard* card_;
  QVariantAnimation pageSwitch_;
  QVariantAnimation cardHeight_;
};

}  // namespace lark

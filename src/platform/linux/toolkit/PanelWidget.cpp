// The control panel's widgets, their texts and ranges, and the two directions: the model
// into the widgets (signals blocked) and the user's actions out to the handlers.
#include "platform/linux/toolkit/PanelWidget.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <initializer_list>
#include <utility>

#include "platform/linux/toolkit/PanelAddressEdit.h"
#include "platform/linux/toolkit/PanelBanner.h"
#include "platform/linux/toolkit/PanelElidedLabel.h"
#include "platform/linux/toolkit/PanelCall.h"
#include "platform/linux/toolkit/PanelImageButton.h"
#include "platform/linux/toolkit/Pictures.h"

namespace tandrel::platform::linux_desktop {

namespace {

// The window's size as designed; a larger font or a smaller screen changes it.
constexpr QSize DesignSize(1276, 723);

const char* const OverwriteItems[] = {
    "Always overwrite files with the same filename    ",
    "Only overwrite files with older date/time    ",
    "Do not overwrite, create a new filename    ",
    "Skip files with the same filename    ",
};

QString Text(const std::string& text) { return QString::fromStdString(text); }

QFrame* MakeArea(const char* name, QWidget* parent) {
  auto* area = new QFrame(parent);
  area->setObjectName(name);
  area->setFrameStyle(QFrame::StyledPanel | QFrame::Plain);
  return area;
}

QLabel* MakeLabel(const char* name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QSpinBox* MakeSpin(const char* name, int minimum, int maximum, int step, QWidget* parent) {
  auto* spin = new QSpinBox(parent);
  spin->setObjectName(name);
  spin->setRange(minimum, maximum);
  spin->setSingleStep(step);
  spin->setAlignment(Qt::AlignRight);
  return spin;
}

void ShowVisible(QWidget& widget, bool visible) {
  if (widget.isHidden() == visible) widget.setVisible(visible);
}

void ShowChecked(QAbstractButton& button, bool checked) {
  if (button.isChecked() == checked) return;
  const QSignalBlocker quiet(&button);
  button.setChecked(checked);
}

// Radio buttons of one group. The group is made non-exclusive for a moment, because the
// model may well have none of them ticked (both role buttons at design time).
void ShowChecks(QButtonGroup& group,
                std::initializer_list<std::pair<QAbstractButton*, bool>> wanted) {
  const bool same = std::all_of(wanted.begin(), wanted.end(), [](const auto& entry) {
    return entry.first->isChecked() == entry.second;
  });
  if (same) return;
  group.setExclusive(false);
  for (const auto& [button, checked] : wanted) ShowChecked(*button, checked);
  group.setExclusive(true);
}

void ShowValue(QSpinBox& spin, int value) {
  // Only a different value is set: setting the same one would throw away what the user
  // is typing into the box.
  if (spin.value() == std::clamp(value, spin.minimum(), spin.maximum())) return;
  const QSignalBlocker quiet(&spin);
  spin.setValue(value);
}

}  // namespace

PanelWidget::PanelWidget(const PanelHandlers& handlers, QMenu* menu)
    : handlers_(handlers), menu_(menu) {
  setObjectName("TFormTandrel");
  setWindowTitle("Tandrel");
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setWindowIcon(PictureIcon(Picture::Program));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  banner_ = new PanelBanner(menu_, this);
  layout->addWidget(banner_);

  auto* body = new QVBoxLayout();
  const int gap = fontMetrics().height() / 3;
  body->setContentsMargins(gap, gap, gap, gap);
  body->setSpacing(gap);
  layout->addLayout(body, 1);
  BuildConnectionArea(*body);
  BuildOptionsArea(*body);

  memo1_ = new QPlainTextEdit(this);
  memo1_->setObjectName("Memo1");
  memo1_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo1_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo1_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  memo1_->setTabChangesFocus(true);
  memo1_->setMinimumHeight(fontMetrics().lineSpacing() * 4);
  body->addWidget(memo1_, 1);

  ConnectBanner();
  Apply(core::PanelModel{});
}

void PanelWidget::BuildConnectionArea(QVBoxLayout& outer) {
  QFrame* area = MakeArea("ConnectionArea", this);
  outer.addWidget(area);
  auto* rows = new QVBoxLayout(area);

  auto* roles = new QHBoxLayout();
  radioButtonServer_ = new QRadioButton("This is the Server    ", area);
  radioButtonServer_->setObjectName("RadioButtonServer");
  radioButtonClient_ = new QRadioButton("This is the Client    ", area);
  radioButtonClient_->setObjectName("RadioButtonClient");
  roleGroup_ = new QButtonGroup(area);
  roleGroup_->addButton(radioButtonServer_);
  roleGroup_->addButton(radioButtonClient_);
  roles->addWidget(radioButtonServer_);
  roles->addWidget(radioButtonClient_);
  roles->addStretch(1);
  rows->addLayout(roles);

  auto* address = new QHBoxLayout();
  // A server with many addresses: the line is cut to the window, the whole list is in
  // its tooltip.
  labelServerIPs_ = new PanelElidedLabel(area);
  labelServerIPs_->setObjectName("LabelServerIPs");
  labelTypeIP_ = MakeLabel("LabelTypeIP", "Please enter IP of the Server to connect to: ", area);
  editServerIP_ = new PanelAddressEdit(area);
  labelTypeIP_->setBuddy(editServerIP_);
  buttonConnect_ = new QPushButton(area);
  buttonConnect_->setObjectName("ButtonConnect");
  buttonConnect_->setAutoDefault(false);
  checkBoxAuto_ = new QCheckBox("Auto Connect    ", area);
  checkBoxAuto_->setObjectName("CheckBoxAuto");
  buttonKnownServers_ = new QPushButton("Known Servers...", area);
  buttonKnownServers_->setObjectName("ButtonKnownServers");
  buttonKnownServers_->setAutoDefault(false);
  address->addWidget(labelServerIPs_, 1);
  address->addWidget(labelTypeIP_);
  address->addWidget(editServerIP_);
  address->addWidget(buttonConnect_);
  address->addWidget(checkBoxAuto_);
  address->addWidget(buttonKnownServers_);
  address->addStretch(1);
  rows->addLayout(address);

  // Under the connect button, in bold: the user compares it with the server's screen.
  labelPairingCode_ = MakeLabel("LabelPairingCode", QString(), area);
  QFont bold = labelPairingCode_->font();
  bold.setBold(true);
  labelPairingCode_->setFont(bold);
  labelPairingCode_->setTextInteractionFlags(Qt::NoTextInteraction);
  rows->addWidget(labelPairingCode_);

  QObject::connect(radioButtonServer_, &QRadioButton::clicked, [this] {
    if (!applying_) Call(handlers_.ServerChosen);
  });
  QObject::connect(radioButtonClient_, &QRadioButton::clicked, [this] {
    if (!applying_) Call(handlers_.ClientChosen);
  });
  QObject::connect(editServerIP_, &QLineEdit::editingFinished, [this] {
    // Enter is reported as such below; its editing-finished twin is not a second event.
    if (applying_ || editServerIP_->HandlingEnter()) return;
    Call(handlers_.ServerAddressEdited, editServerIP_->text().toStdString());
  });
  QObject::connect(editServerIP_, &QLineEdit::returnPressed, [this] {
    if (!applying_) Call(handlers_.ServerAddressEntered, editServerIP_->text().toStdString());
  });
  editServerIP_->onFocusChange = [this](bool focused) { AddressFocusChanged(focused); };
  QObject::connect(buttonConnect_, &QPushButton::clicked, [this] {
    if (!applying_) Call(handlers_.ConnectCommand);
  });
  QObject::connect(checkBoxAuto_, &QCheckBox::clicked, [this](bool checked) {
    if (!applying_) Call(handlers_.AutoConnectChanged, checked);
  });
  QObject::connect(buttonKnownServers_, &QPushButton::clicked, [this] {
    if (!applying_) Call(handlers_.KnownServersCommand);
  });
}

void PanelWidget::BuildOptionsArea(QVBoxLayout& outer) {
  QFrame* area = MakeArea("OptionsArea", this);
  outer.addWidget(area);
  auto* columns = new QHBoxLayout(area);
  const int gap = fontMetrics().height();

  // Left column: the side, then the three amounts.
  auto* left = new QVBoxLayout();
  radioButtonLeft_ = new QRadioButton("This computer is on the Left side.    ", area);
  radioButtonLeft_->setObjectName("RadioButtonLeft");
  radioButtonRight_ = new QRadioButton("This computer is on the Right side.    ", area);
  radioButtonRight_->setObjectName("RadioButtonRight");
  sideGroup_ = new QButtonGroup(area);
  sideGroup_->addButton(radioButtonLeft_);
  sideGroup_->addButton(radioButtonRight_);
  left->addWidget(radioButtonLeft_);
  left->addWidget(radioButtonRight_);
  left->addSpacing(gap / 2);

  auto* amounts = new QGridLayout();
  QLabel* label1 = MakeLabel("Label1", "Grey out amount of inactive desktop:", area);
  spinEditGreyOut_ = MakeSpin("SpinEditGreyOut", core::GreyOutMin, core::GreyOutMax, 1, area);
  QLabel* label4 = MakeLabel("Label4", "Percentage center border area for mouse switching: ", area);
  spinEditBorder_ =
      MakeSpin("SpinEditBorder", core::BorderMin, core::BorderMax, core::BorderStep, area);
  const QString borderHint =
      "Specify the height of the left or right border that acts as a portal to switch to the "
      "connected computer.";
  label4->setToolTip(borderHint);
  spinEditBorder_->setToolTip(borderHint);
  QLabel* label2 = MakeLabel("Label2", "Maximum MB of data for clipboard transfer:", area);
  spinEditClip_ = MakeSpin("SpinEditClip", core::ClipMin, core::ClipMax, 1, area);
  int row = 0;
  for (auto [label, spin] :
       {std::pair{label1, spinEditGreyOut_}, std::pair{label4, spinEditBorder_},
        std::pair{label2, spinEditClip_}}) {
    label->setBuddy(spin);
    amounts->addWidget(label, row, 0);
    amounts->addWidget(spin, row, 1);
    ++row;
  }
  amounts->setColumnStretch(2, 1);
  left->addLayout(amounts);
  left->addSpacing(gap / 2);
  checkBoxEncryptedOnly_ = new QCheckBox("Encrypted connections only    ", area);
  checkBoxEncryptedOnly_->setObjectName("CheckBoxEncryptedOnly");
  checkBoxEncryptedOnly_->setToolTip(
      "Refuse a computer that cannot encrypt the connection (a program other than Tandrel).");
  left->addWidget(checkBoxEncryptedOnly_);
  left->addStretch(1);
  columns->addLayout(left);
  columns->addSpacing(gap);

  // Right column: the overwrite choice above the trouble-shooting switches.
  auto* right = new QVBoxLayout();
  auto* radioGroupOverwrite =
      new QGroupBox("Overwrite files with the same names during file transfer?", area);
  radioGroupOverwrite->setObjectName("RadioGroupOverwrite");
  auto* items = new QVBoxLayout(radioGroupOverwrite);
  overwriteGroup_ = new QButtonGroup(radioGroupOverwrite);
  for (int index = 0; index < 4; ++index) {
    auto* item = new QRadioButton(OverwriteItems[index], radioGroupOverwrite);
    item->setObjectName(QString("RadioGroupOverwriteItem%1").arg(index));
    overwriteGroup_->addButton(item, index);
    items->addWidget(item);
  }
  right->addWidget(radioGroupOverwrite);

  auto* groupBoxTrouble = new QGroupBox("Trouble Shooting", area);
  groupBoxTrouble->setObjectName("GroupBoxTrouble");
  auto* switches = new QVBoxLayout(groupBoxTrouble);
  checkBoxNonLocal_ = new QCheckBox("Allow non local connections    ", groupBoxTrouble);
  checkBoxNonLocal_->setObjectName("CheckBoxNonLocal");
  checkBoxNoWait_ =
      new QCheckBox("Solve delay when switching mouse to other pc    ", groupBoxTrouble);
  checkBoxNoWait_->setObjectName("CheckBoxNoWait");
  switches->addWidget(checkBoxNonLocal_);
  switches->addWidget(checkBoxNoWait_);
  right->addWidget(groupBoxTrouble);
  right->addStretch(1);
  columns->addLayout(right, 1);

  QObject::connect(radioButtonLeft_, &QRadioButton::clicked, [this] {
    if (!applying_) Call(handlers_.LeftClicked);
  });
  QObject::connect(radioButtonRight_, &QRadioButton::clicked, [this] {
    if (!applying_) Call(handlers_.RightClicked);
  });
  QObject::connect(spinEditGreyOut_, &QSpinBox::valueChanged, [this](int value) {
    if (!applying_) Call(handlers_.GreyOutChanged, value);
  });
  QObject::connect(spinEditBorder_, &QSpinBox::valueChanged, [this](int value) {
    if (!applying_) Call(handlers_.BorderChanged, value);
  });
  QObject::connect(spinEditClip_, &QSpinBox::valueChanged, [this](int value) {
    if (!applying_) Call(handlers_.ClipChanged, value);
  });
  QObject::connect(overwriteGroup_, &QButtonGroup::idClicked, [this](int index) {
    if (!applying_) Call(handlers_.OverwriteChanged, index);
  });
  QObject::connect(checkBoxNonLocal_, &QCheckBox::clicked, [this](bool checked) {
    if (!applying_) Call(handlers_.NonLocalClicked, checked);
  });
  QObject::connect(checkBoxNoWait_, &QCheckBox::clicked, [this](bool checked) {
    if (!applying_) Call(handlers_.NoWaitClicked, checked);
  });
  QObject::connect(checkBoxEncryptedOnly_, &QCheckBox::clicked, [this](bool checked) {
    if (!applying_) Call(handlers_.EncryptedOnlyClicked, checked);
  });
}

void PanelWidget::ConnectBanner() {
  QObject::connect(banner_->exitImage, &QAbstractButton::clicked,
                   [this] { Call(handlers_.ExitCommand); });
  QObject::connect(banner_->hideImage, &QAbstractButton::clicked,
                   [this] { Call(handlers_.HideCommand); });
  QObject::connect(banner_->helpImage, &QAbstractButton::clicked,
                   [this] { Call(handlers_.HelpCommand); });
}

void PanelWidget::Apply(const core::PanelModel& model) {
  const bool outer = applying_;
  applying_ = true;

  ShowChecks(*roleGroup_, {{radioButtonServer_, model.RadioButtonServer},
                           {radioButtonClient_, model.RadioButtonClient}});
  labelServerIPs_->SetWholeText(Text(model.LabelServerIPs));
  ShowVisible(*labelServerIPs_, model.LabelServerIPsVisible);
  ShowVisible(*labelTypeIP_, model.LabelTypeIPVisible);
  ApplyAddress(model);
  const QString caption = Text(model.ButtonConnectCaption);
  if (buttonConnect_->text() != caption) buttonConnect_->setText(caption);
  ShowVisible(*buttonConnect_, model.ButtonConnectVisible);
  ShowChecked(*checkBoxAuto_, model.CheckBoxAuto);
  ShowVisible(*checkBoxAuto_, model.CheckBoxAutoVisible);
  // A client's control, like the connect button.
  ShowVisible(*buttonKnownServers_, model.ButtonConnectVisible);
  const QString code = Text(model.LabelPairingCode);
  if (labelPairingCode_->text() != code) labelPairingCode_->setText(code);
  ShowVisible(*labelPairingCode_, model.LabelPairingCodeVisible);

  ShowChecks(*sideGroup_, {{radioButtonLeft_, model.RadioButtonLeft},
                           {radioButtonRight_, model.RadioButtonRight}});
  ShowVisible(*radioButtonLeft_, model.RadioButtonLeftVisible);
  ShowVisible(*radioButtonRight_, model.RadioButtonRightVisible);
  ShowValue(*spinEditGreyOut_, model.SpinEditGreyOut);
  ShowValue(*spinEditBorder_, model.SpinEditBorder);
  ShowValue(*spinEditClip_, model.SpinEditClip);
  ShowChecks(*overwriteGroup_, {{overwriteGroup_->button(0), model.RadioGroupOverwrite == 0},
                                {overwriteGroup_->button(1), model.RadioGroupOverwrite == 1},
                                {overwriteGroup_->button(2), model.RadioGroupOverwrite == 2},
                                {overwriteGroup_->button(3), model.RadioGroupOverwrite == 3}});
  ShowChecked(*checkBoxNonLocal_, model.CheckBoxNonLocal);
  ShowChecked(*checkBoxNoWait_, model.CheckBoxNoWait);
  ShowChecked(*checkBoxEncryptedOnly_, model.CheckBoxEncryptedOnly);

  applying_ = outer;
  if (!applying_) ReportAddressFocusLater();
}

void PanelWidget::ApplyAddress(const core::PanelModel& model) {
  // While the user types, the box keeps the typing unless the logic gives a new address.
  const bool newAddress = model.EditServerIP != modelAddress_;
  modelAddress_ = model.EditServerIP;
  const QString address = Text(model.EditServerIP);
  if ((newAddress || !editServerIP_->hasFocus()) && editServerIP_->text() != address) {
    const QSignalBlocker quiet(editServerIP_);
    editServerIP_->setText(address);
  }
  ShowVisible(*editServerIP_, model.EditServerIPVisible);

  // A change of the model's focus flag moves the focus: into the box, or out of it to
  // the connect button (where finishing an edit leaves it).
  if (model.EditServerIPFocused != modelAddressFocus_) {
    modelAddressFocus_ = model.EditServerIPFocused;
    if (modelAddressFocus_ && !editServerIP_->hasFocus() && editServerIP_->isVisible()) {
      editServerIP_->setFocus(Qt::OtherFocusReason);
    } else if (!modelAddressFocus_ && editServerIP_->hasFocus()) {
      if (buttonConnect_->isVisible()) {
        buttonConnect_->setFocus(Qt::OtherFocusReason);
      } else {
        editServerIP_->clearFocus();
      }
    }
  }
}

void PanelWidget::AddressFocusChanged(bool focused) {
  // Focus moved by showing the model is reported once the model has been shown.
  if (applying_ || focused == reportedAddressFocus_) return;
  reportedAddressFocus_ = focused;
  Call(handlers_.ServerAddressFocus, focused);
}

void PanelWidget::ReportAddressFocusLater() {
  if (editServerIP_->hasFocus() == reportedAddressFocus_) return;
  // Not from inside the logic's own refresh: the report waits for the event loop.
  QTimer::singleShot(0, this, [this] {
    if (!applying_) AddressFocusChanged(editServerIP_->hasFocus());
  });
}

void PanelWidget::AppendLine(const std::string& line, bool dropOldest) {
  QTextDocument* document = memo1_->document();
  if (dropOldest && !document->isEmpty()) {
    QTextCursor cursor(document->firstBlock());
    if (!cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor)) {
      cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    }
    cursor.removeSelectedText();
  }
  memo1_->appendPlainText(Text(line));
  QScrollBar* bar = memo1_->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void PanelWidget::ReplaceLastLines(std::size_t count, const std::vector<std::string>& lines) {
  QTextDocument* document = memo1_->document();
  if (count == 0 || document->isEmpty()) return;
  QTextBlock first = document->lastBlock();
  for (std::size_t i = 1; i < count && first.previous().isValid(); ++i) first = first.previous();
  QTextCursor cursor(first);
  cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  QStringList texts;
  for (const std::string& line : lines) texts.append(Text(line));
  cursor.insertText(texts.join(QChar('\n')));
  QScrollBar* bar = memo1_->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void PanelWidget::ShowInFront() {
  if (!placed_) {
    PlaceOnScreen();
    placed_ = true;
  }
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
}

void PanelWidget::PlaceOnScreen() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  ensurePolished();
  const QRect area = screen->availableGeometry();
  const QSize size = DesignSize.expandedTo(minimumSizeHint()).boundedTo(area.size());
  resize(size);
  QRect frame(QPoint(0, 0), size);
  frame.moveCenter(area.center());
  move(frame.topLeft());
}

void PanelWidget::closeEvent(QCloseEvent* event) {
  // Only the Exit command ends the program; what closing means is the logic's decision.
  event->ignore();
  Call(handlers_.CloseRequested);
}

}  // namespace tandrel::platform::linux_desktop

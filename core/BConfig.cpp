/*
 * Runs the settings window. Each editable setting is a Field that pairs a line edit and its label
 * with an exit action, which runs on Enter or when the user leaves the field. A field may also
 * have a double-click action that opens a chooser. The window filters every child's events, maps
 * them to fields through FindField, and runs at most one action at a time, guarded by InHandler.
 * Actions change the shared settings, show again what was kept and save through
 * SaveSettingsReported. Moving the TEL log copies its data and text pair under TelLogLocks; moving
 * an OLC or account root copies its client subfolder before the setting changes.
 */
#include "core/BConfig.h"

#include "core/BCommon.h"
#include "core/BFolder.h"
#include "core/BLookup.h"
#include "core/BPasswrd.h"
#include "core/BRegistr.h"
#include "core/BViewlst.h"
#include "core/MessageRecord.h"
#include "platform/DayDate.h"
#include "platform/ModifierKey.h"
#include "platform/RecordFile.h"
#include "tel/AccountRecord.h"
#include "tel/BTelLog.h"
#include "ui_BConfig.h"
#include "ui_BLookup.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QRegularExpressionValidator>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

TBConfigForm *BConfigForm = nullptr;

namespace {

constexpr char RootFailedText[] = "ﾙｰﾄﾃﾞｨﾚｸﾄﾘ の変更はできませんでした.";
constexpr char TelFolderFailedText[] = "TELﾛｸﾞ用ﾃﾞｨﾚｸﾄﾘ の変更はできませんでした.";
// Indexed by the level number in LogLevelExit, so level 2 is named BETA.
constexpr const char *LogLevelNames[] = {"ZERO", "ALPHA", "BETA", "GAMMA", "DELTA"};

// The boxes carry names, so that the user's answers can be scripted in tests.
void Inform(QWidget *owner, const char *name, const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, owner);
    box.setObjectName(QLatin1String(name));
    box.exec();
}

// Only the Yes button counts as consent; No or Escape returns false.
bool AskYesNo(QWidget *owner, const char *name, const QString &text)
{
    QMessageBox box(QMessageBox::Warning, QString(), text, QMessageBox::Yes | QMessageBox::No, owner);
    box.setObjectName(QLatin1String(name));
    return box.exec() == QMessageBox::Yes;
}

bool IsWaveFile(const QFileInfo &file)
{
    // The suffix is compared without regard to case: "ring.WAV" passes, but a folder named "x.wav"
    // fails because it is not a file.
    return file.isFile() && file.suffix().toLower() == QLatin1String("wav");
}

bool IsExistingFile(const QFileInfo &file)
{
    // Any regular file passes; a folder or a missing path fails.
    return file.isFile();
}

// Chosen in the dialog, the editor must be a program: programs here carry no ".exe".
bool IsProgramFile(const QFileInfo &file)
{
    return file.isFile() && file.isExecutable();
}

// The window's open dialog: one existing file.
void PrepareOpenDialog(QFileDialog &dialog)
{
    // A non-native dialog is a real widget, so tests can find it by this object name.
    dialog.setObjectName(QStringLiteral("OpenDialog"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
}

QString WithoutTrailingSeparator(QString folder)
{
    // "D:/tel/" becomes "D:/tel", but a lone "/" is kept because its size is 1.
    if (folder.size() > 1 && (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))))
        folder.chop(1);
    return folder;
}

// The one path of a folder whatever way it is written (links, "..", relative
// to the main folder), also of one that does not exist yet.
QString CanonicalFolder(const QString &folder)
{
    const QFileInfo info(ResolveSettingPath(folder));
    const QString canonical = info.canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so the cleaned absolute path is
    // used instead; "D:/a/../b" becomes "D:/b" either way.
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

bool SameFolder(const QString &a, const QString &b)
{
    return CanonicalFolder(a) == CanonicalFolder(b);
}

bool InsideFolder(const QString &folder, const QString &outer)
{
    const QString inner = CanonicalFolder(folder), base = CanonicalFolder(outer);
    // The added slash keeps "D:/data2" from counting as inside "D:/data"; a folder counts as
    // inside itself.
    return inner == base || inner.startsWith(base + QLatin1Char('/'));
}

// Holds every lock of the TEL log pair in use, in their order: no TEL is
// between its body and its record, and no append runs, while the pair's
// files or bindings change.
struct TelLogLocks {
    // The members lock in declaration order, the gate exclusively, and release in reverse order at
    // the end of the scope.
    std::unique_lock<std::shared_mutex> gate{TelStoreGate};
    std::lock_guard<std::recursive_mutex> text{TelTextLock};
    std::lock_guard<std::recursive_mutex> data{TelDataLock};
};

} // namespace

bool EnsureFolder(const QString &folder)
{
    const QString path = ResolveSettingPath(folder);
    // An existing folder counts as success; mkdir makes only the last level, so "D:/a/b" needs
    // "D:/a" to exist already.
    return QFileInfo(path).isDir() || QDir().mkdir(path);
}

// An existing pair is accepted only when the first record of its data file decodes to this name
// and its text file opens for reading. When neither file exists, the pair is created: a header
// record stamped with the current date and time, then an empty text file. Both files are removed
// if any step of the creation fails.
bool CheckTelLogPair(const QString &folder, const QString &name)
{
    const TelLogPair pair{ResolveSettingPath(folder), name};
    plat::RecordFile data(pair.dataFile(), MessageRecord::Size);
    QByteArray header;
    if (data.open() && data.read(0, header))
        return MessageRecord::decode(header).FileName == name && QFile(pair.textFile()).open(QIODevice::ReadOnly);
    data.close();
    // Reached when the data file cannot be opened or has no first record; any file already there
    // is left untouched and refused, so half a pair is never completed.
    if (QFileInfo::exists(pair.dataFile()) || QFileInfo::exists(pair.textFile()))
        return false;
    MessageRecord record = MakeHeaderRecord(name);
    const QDateTime now = QDateTime::currentDateTime();
    record.Title = plat::FormatShortDate(now) + QLatin1Char(' ') + plat::FormatLongTime(now);
    // append must return index 0, so the header becomes the file's first record, and sync flushes
    // it before the text file is made.
    const bool created = data.create() && data.append(record.encode()) == 0 && data.sync() &&
                         plat::EnsureFileExists(pair.textFile());
    if (!created) {
        data.close();
        QFile::remove(pair.dataFile());
        QFile::remove(pair.textFile());
    }
    return created;
}

// Typed passwords are upper-cased before conversion, so "abc" and "ABC" store the same bytes.
QByteArray StoredPasswordForm(const QByteArray &typed)
{
    return ConvertPassword(typed.toUpper());
}

// Shows the stored bytes after another pass of ConvertPassword, read as Latin-1.
QString PlainPassword(const QByteArray &stored)
{
    return QString::fromLatin1(ConvertPassword(stored));
}

// Also accepts the conversion of the bytes exactly as typed, so a stored value made without
// upper-casing still matches.
bool PasswordMatches(const QByteArray &typed, const QByteArray &stored)
{
    return StoredPasswordForm(typed) == stored || ConvertPassword(typed) == stored;
}

// Builds the field table in this order: three password fields, chime, editor, TEL log folder and
// name, OLC and account roots, then the log level, which has no double-click action.
TBConfigForm::TBConfigForm(QWidget *parent)
    : QWidget(parent, Qt::Window), ui(std::make_unique<Ui::TBConfigForm>())
{
    ui->setupUi(this);
    AddPasswordField(ui->SelfPWEdit, ui->SelfPWLabel,
                     {MySelfPW, "前のｵｰﾅｰ･ﾊﾟｽﾜｰﾄﾞ (8文字以内)", "新しいｵｰﾅｰ･ﾊﾟｽﾜｰﾄﾞ (8文字以内)"});
    AddPasswordField(ui->TelPWEdit, ui->TelPWLabel,
                     {TELPW, "前のTEL･ﾊﾟｽﾜｰﾄﾞ (8文字以内)", "新しいTEL･ﾊﾟｽﾜｰﾄﾞ (8文字以内)"});
    AddPasswordField(ui->OlcPWEdit, ui->OlcPWLabel,
                     {OLCPW, "前のOLC･ﾊﾟｽﾜｰﾄﾞ (8文字以内)", "新しいOLC･ﾊﾟｽﾜｰﾄﾞ (8文字以内)"});
    // When the user leaves the field, the chime must be a .wav file; the chooser applies the same
    // check.
    Fields.push_back({ui->ArrivalChimeEdit, ui->ArrivalChimeLabel,
                      [this] { FileSettingExit(ui->ArrivalChimeEdit, ArrivalChime, IsWaveFile); },
                      [this] {
                          ChooseFileSetting(ui->ArrivalChimeEdit, ArrivalChime, QStringLiteral("Wave files (*.WAV *.wav)"),
                                            IsWaveFile);
                      }});
    // Leaving the editor field accepts any existing file, while the chooser also demands an
    // executable one.
    Fields.push_back({ui->EditorEdit, ui->EditorLabel,
                      [this] { FileSettingExit(ui->EditorEdit, CustomEditor, IsExistingFile); },
                      [this] { ChooseFileSetting(ui->EditorEdit, CustomEditor, QStringLiteral("Exe files (*)"), IsProgramFile); }});
    // A TEL folder typed in the field is created if missing (fromField true); one chosen in the
    // folder dialog is not.
    Fields.push_back({ui->TelegDirEdit, ui->TelegDirLabel,
                      [this] { MoveTelLogFolder(ui->TelegDirEdit->text(), true); },
                      [this] { ChooseTelLogFolder(); }});
    Fields.push_back({ui->TelegFileEdit, ui->TelegFileLabel, [this] { TelegFileExit(); },
                      [this] { ChooseTelLogFiles(); }});
    Fields.push_back({ui->OlcDirEdit, ui->OlcDirLabel, [this] { RootFolderExit(RootKind::Olc); },
                      [this] { ChooseRootFolder(RootKind::Olc); }});
    Fields.push_back({ui->AccDirEdit, ui->AccDirLabel, [this] { RootFolderExit(RootKind::Account); },
                      [this] { ChooseRootFolder(RootKind::Account); }});
    Fields.push_back({ui->LogLevelEdit, ui->LogLevelLabel, [this] { LogLevelExit(); }, {}});
    // The window sees every key first (the Ctrl prefill) and the fields' and
    // labels' focus, key and mouse events.
    for (QWidget *child : findChildren<QWidget *>())
        child->installEventFilter(this);
    // Closing runs closeEvent, which saves every setting.
    connect(ui->ExitButton, &QPushButton::clicked, this, &QWidget::close);
}

TBConfigForm::~TBConfigForm() = default;

// Registers a password field: leaving it stores what was typed, and double-clicking it runs the
// dialogs for the old and new password.
void TBConfigForm::AddPasswordField(QLineEdit *edit, QLabel *label, PasswordSetting password)
{
    // Passwords are 8-byte fields that travel as plain bytes: printable ASCII only.
    edit->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[\\x20-\\x7E]{0,%1}").arg(TBPasswordDlg::MaxPasswordLength)), edit));
    Fields.push_back({edit, label, [this, edit, &setting = password.setting] { PasswordExit(edit, setting); },
                      [this, edit, password] { ChangePassword(edit, password); }});
}

// Linear search that matches either the edit or its label, so events on a label act on its field;
// returns null for any other widget.
const TBConfigForm::Field *TBConfigForm::FindField(const QObject *object) const
{
    for (const Field &field : Fields) {
        if (field.edit == object || field.label == object)
            return &field;
    }
    return nullptr;
}

// Runs the field's exit action unless an action is already running or the edit is disabled.
// InHandler stops focus changes caused by an action's own boxes from starting a second action
// inside the first.
void TBConfigForm::FieldExit(QLineEdit *edit)
{
    const Field *field = FindField(edit);
    if (!field || InHandler || !edit->isEnabled())
        return;
    InHandler = true;
    field->exit();
    InHandler = false;
}

// Same guards as FieldExit; the log level field, which has no double-click action, is skipped.
void TBConfigForm::FieldDblClick(QLineEdit *edit)
{
    const Field *field = FindField(edit);
    if (!field || !field->dblClick || InHandler || !edit->isEnabled())
        return;
    InHandler = true;
    field->dblClick();
    InHandler = false;
}

// Enter or Return in a field's edit runs its exit action and is consumed, so the key does nothing
// else. A double-click on a field's edit or label is consumed after its action. Releasing the
// mouse on the viewer edit or label opens the viewer list. All other events pass on to QWidget.
bool TBConfigForm::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Prefill stays set until a password change or the next non-spontaneous show clears it.
        if (plat::ArmingModifier(*key) == Qt::ControlModifier)
            Prefill = true;
        const Field *field = FindField(watched);
        if (field && watched == field->edit && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            FieldExit(field->edit);
            return true;
        }
    } else if (event->type() == QEvent::FocusOut) {
        // Leaving the field; the window losing the focus to a dialog is no leaving.
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        if (const Field *field = FindField(watched);
            field && reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            FieldExit(field->edit);
    } else if (event->type() == QEvent::MouseButtonDblClick) {
        if (const Field *field = FindField(watched)) {
            FieldDblClick(field->edit);
            return true;
        }
    } else if (event->type() == QEvent::MouseButtonRelease &&
               (watched == ui->ViewerEdit || watched == ui->ViewerLabel)) {
        ShowViewerList();
    }
    return QWidget::eventFilter(watched, event);
}

// Spontaneous shows, such as a restore by the window system, keep what the fields hold; only a
// show by the program reloads them.
void TBConfigForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    if (BLookupForm)
        move(BLookupForm->pos() + QPoint(60, 60));
    // A set password makes its field read-only, so it changes only through the double-click
    // dialogs, which check the old one first. An empty password may be typed directly.
    for (auto [edit, setting] : {std::pair{ui->SelfPWEdit, &MySelfPW}, {ui->TelPWEdit, &TELPW}, {ui->OlcPWEdit, &OLCPW}}) {
        edit->setText(PlainPassword(*setting));
        edit->setReadOnly(!setting->value().isEmpty());
    }
    ui->MainDirLabel->setText(QStringLiteral("Main Folder : ") + MainDirectory);
    ui->RegistryLabel->setText(QStringLiteral("Registry    : ") + RegistryPathText);
    ui->HostNameLabel->setText(QStringLiteral("Host Name   : ") + LocalHostName);
    ui->IpAddressLabel->setText(QStringLiteral("IP Address  : ") + LocalAddresses.join(QStringLiteral(" ; ")));
    ShowSettings();
    ui->ViewerEdit->setText(ViewerSettingText());
    // The OLC password is shown but cannot be changed in this edition.
    ui->OlcPWLabel->setEnabled(false);
    ui->OlcPWEdit->setEnabled(false);
    const bool maintenance = ProgramVersion == QLatin1String(MaintenanceVersion);
    ui->LogLevelLabel->setVisible(maintenance);
    ui->LogLevelEdit->setVisible(maintenance);
    ui->LogLevelEdit->setText(QString::number(LogLebelNumber));
    Prefill = false;
    // Each show builds a new viewer list window; the previous one is deleted later by the event
    // loop, not at once.
    if (ViewerListForm)
        ViewerListForm->deleteLater();
    ViewerListForm = new TBViewerListForm(this);
    // The form's height was measured in another platform's fonts: here the
    // window is as tall as the fields that show need, and never taller.
    MaxHeight = std::max(FormHeight, HeightForAllFields());
    // The cap from the last show is lifted first; otherwise it would clamp this resize when the
    // fields now need more height.
    setMaximumHeight(QWIDGETSIZE_MAX);
    resize(width(), MaxHeight);
    setMaximumHeight(MaxHeight);
}

// Adds up the vertical parts of the window's layout: the top margin, the top panel, one spacing,
// the scroll box frame at top and bottom, the whole field panel and the bottom margin.
int TBConfigForm::HeightForAllFields()
{
    // Fields shown or hidden just now count only once their layout is redone.
    ui->FieldPanel->layout()->activate();
    const QMargins margins = layout()->contentsMargins();
    return margins.top() + ui->TopPanel->sizeHint().height() + layout()->spacing() +
           2 * ui->ScrollBox->frameWidth() + ui->FieldPanel->sizeHint().height() + margins.bottom();
}

// Copies the six path and name settings into their edits; passwords and the log level are set in
// showEvent.
void TBConfigForm::ShowSettings()
{
    ui->ArrivalChimeEdit->setText(ArrivalChime);
    ui->EditorEdit->setText(CustomEditor);
    ui->TelegDirEdit->setText(TelegDirectory);
    ui->TelegFileEdit->setText(TelegFileName);
    ui->OlcDirEdit->setText(OlcDirectory);
    ui->AccDirEdit->setText(AccountDirectory);
}

// Saves every setting whenever the window closes. It also clears a minimized or maximized state
// for the next show and gives the focus back to the lookup window's host name field.
void TBConfigForm::closeEvent(QCloseEvent *event)
{
    SaveSettingsReported();
    setWindowState(Qt::WindowNoState);
    if (BLookupForm)
        BLookupForm->ui->HostNameEdit->setFocus();
    QWidget::closeEvent(event);
}

// ---- passwords ----------------------------------------------------------------

void TBConfigForm::PasswordExit(QLineEdit *edit, plat::Synchronized<QByteArray> &setting)
{
    // A read-only field means a password is already set; such a field changes only through
    // ChangePassword.
    if (edit->isReadOnly())
        return;
    // Trimmed as the password dialogs trim what they ask: a password kept with
    // a blank at an end could never be given again.
    if (edit->hasAcceptableInput())
        setting = StoredPasswordForm(TrimBlanksAndControls(edit->text()).toLatin1());
    // Input the validator rejects leaves the setting as it was, and the edit shows the stored
    // value again either way.
    edit->setText(PlainPassword(setting));
    SaveSettingsReported();
}

// With no password set, the old one is not asked. Otherwise the first dialog must be accepted and
// its answer must match the stored value; that dialog is prefilled with the current password only
// while Prefill is armed. A second dialog then asks for the new password, which is stored
// upper-cased and converted. Prefill is cleared on every outcome, so each Ctrl press serves one
// change.
void TBConfigForm::ChangePassword(QLineEdit *edit, const PasswordSetting &password)
{
    QByteArray answer;
    const bool oldMatches =
        password.setting.value().isEmpty() ||
        (ShowPasswordDialog(this, QString(), Prefill ? PlainPassword(password.setting) : QString(), answer, false,
                            QString::fromUtf8(password.oldLabel), QChar()) &&
         PasswordMatches(answer, password.setting));
    if (oldMatches && ShowPasswordDialog(this, QString(), QString(), answer, false,
                                         QString::fromUtf8(password.newLabel), QChar())) {
        password.setting = StoredPasswordForm(answer);
        SaveSettingsReported();
        edit->setText(PlainPassword(password.setting));
    }
    Prefill = false;
}

// ---- chime and editor -----------------------------------------------------------

void TBConfigForm::FileSettingExit(QLineEdit *edit, plat::Synchronized<QString> &setting, FileCheck accepts)
{
    // An empty field clears the setting. Otherwise the text is stored as typed, not resolved, when
    // accepts passes on its resolved path; if it fails, the edit shows the old value again.
    const QString text = edit->text();
    if (text.isEmpty())
        setting = QString();
    else if (accepts(QFileInfo(ResolveSettingPath(text))))
        setting = text;
    edit->setText(setting);
    SaveSettingsReported();
}

// Opens in the current file's folder with its name selected, or in the main folder when the
// setting is empty. A choice that fails accepts is dropped without a message. An accepted one is
// stored as the dialog's absolute folder plus the file name, so a relative setting becomes
// absolute.
void TBConfigForm::ChooseFileSetting(QLineEdit *edit, plat::Synchronized<QString> &setting, const QString &filter,
                                     FileCheck accepts)
{
    const QString path = setting;
    const QFileInfo current(ResolveSettingPath(path));
    QFileDialog dialog(this, QString(), path.isEmpty() ? MainDirectory : current.absolutePath(), filter);
    PrepareOpenDialog(dialog);
    if (!path.isEmpty())
        dialog.selectFile(current.fileName());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QFileInfo chosen(dialog.selectedFiles().first());
    if (!accepts(chosen))
        return;
    setting = dialog.directory().absolutePath() + QLatin1Char('/') + chosen.fileName();
    SaveSettingsReported();
    edit->setText(setting);
}

// ---- the TEL log ----------------------------------------------------------------

void TBConfigForm::MoveTelLogFolder(QString folder, bool fromField)
{
    // Example: "D:/tel/" is trimmed to "D:/tel", created if missing when typed in the field, and
    // ignored if it resolves to the current folder.
    folder = WithoutTrailingSeparator(folder);
    const bool moving = !folder.isEmpty() && (!fromField || EnsureFolder(folder)) && !SameFolder(folder, TelegDirectory);
    if (moving) {
        const TelLogPair to{ResolveSettingPath(folder), TelegFileName};
        const bool targetHasPair = QFileInfo::exists(to.dataFile()) || QFileInfo::exists(to.textFile());
        // The question comes before the locks: TEL receivers must not wait for the user.
        if (!targetHasPair ||
            AskYesNo(this, "OverwriteQuestion",
                     folder + QStringLiteral(" には ") + TelegFileName +
                         QStringLiteral(" の TELﾛｸﾞ ﾌｧｲﾙ が既にあります.\r\n上書きしてもよろしいですか?"))) {
            bool copied;
            {
                // The copy and the new binding happen under every TEL log lock, so no TEL is
                // written to the old pair after it has been copied.
                TelLogLocks locks;
                QString error;
                copied = CopyTelLogPair(TelLogPair{ResolveSettingPath(TelegDirectory), TelegFileName}, to, &error);
                if (copied)
                    TelegDirectory = folder;
                else
                    WriteLog(ALPHA, QStringLiteral("*** File Copy Error : ") + error);
            }
            // Saving and the failure box come only after the locks are released.
            if (copied)
                SaveSettingsReported();
            else
                Inform(this, "MoveFailed", QString::fromUtf8(TelFolderFailedText));
        }
    }
    // The edit shows the folder in force afterwards, whether or not it moved.
    ui->TelegDirEdit->setText(TelegDirectory);
}

// A cancelled folder dialog changes nothing.
void TBConfigForm::ChooseTelLogFolder()
{
    TBFolderDlg dialog(this);
    dialog.SetFolder(ResolveSettingPath(TelegDirectory));
    if (dialog.exec() == QDialog::Accepted)
        MoveTelLogFolder(dialog.Folder(), false);
}

// Switches to the pair only when three conditions hold: the name is non-empty, SafeBaseName leaves
// it unchanged, and CheckTelLogPair accepts or creates the pair. The folder and name then change
// together under the TEL log locks. Both edits always show the bindings in force afterwards.
void TBConfigForm::UseTelLogPair(const QString &folder, const QString &name)
{
    if (!name.isEmpty() && SafeBaseName(name) == name && CheckTelLogPair(folder, name)) {
        {
            TelLogLocks locks;
            TelegDirectory = folder;
            TelegFileName = name;
        }
        SaveSettingsReported();
    }
    ui->TelegDirEdit->setText(TelegDirectory);
    ui->TelegFileEdit->setText(TelegFileName);
}

// Keeps the folder and takes the typed name without its last suffix: "tel.dat" and "tel.txt" both
// give "tel", and "a.b.dat" gives "a.b".
void TBConfigForm::TelegFileExit()
{
    UseTelLogPair(TelegDirectory, QFileInfo(ui->TelegFileEdit->text()).completeBaseName());
}

// Picking either file of a pair, .dat or .txt, names the pair by its base name, and the dialog's
// final folder becomes the TEL folder too.
void TBConfigForm::ChooseTelLogFiles()
{
    QFileDialog dialog(this, QString(), ResolveSettingPath(TelegDirectory),
                       QStringLiteral("Telegram files (*.DAT *.TXT *.dat *.txt)"));
    PrepareOpenDialog(dialog);
    dialog.selectFile(TelegFileName + QStringLiteral(".dat"));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        UseTelLogPair(WithoutTrailingSeparator(dialog.directory().absolutePath()),
                      QFileInfo(dialog.selectedFiles().first()).completeBaseName());
}

// ---- the OLC and account root folders ----------------------------------------------

namespace {

// Holds references to the live settings of one root kind, so CopyRootFolder writes them directly.
// subfolder names the single folder copied; subfolders is the text shown in the question.
struct RootFolder {
    QString &setting;
    QString &clientDirectory;
    const char *subfolder;
    const char *subfolders;
};

} // namespace

// Leaving an unchanged field does nothing, so no failure box appears just for passing through it.
void TBConfigForm::RootFolderExit(RootKind kind)
{
    QLineEdit *edit = kind == RootKind::Olc ? ui->OlcDirEdit : ui->AccDirEdit;
    const QString &setting = kind == RootKind::Olc ? OlcDirectory : AccountDirectory;
    if (edit->text() != setting)
        MoveRootFolder(kind, edit->text(), true);
}

// A cancelled dialog passes an empty folder, which CopyRootFolder refuses, so MoveRootFolder then
// shows its failure box.
void TBConfigForm::ChooseRootFolder(RootKind kind)
{
    TBFolderDlg dialog(this);
    dialog.SetFolder(ResolveSettingPath(kind == RootKind::Olc ? OlcDirectory : AccountDirectory));
    MoveRootFolder(kind, dialog.exec() == QDialog::Accepted ? dialog.Folder() : QString(), false);
}

// Returns true only when the settings changed. An empty, uncreatable or unchanged folder, a No
// answer, a nested target or a failed copy all leave them as they were. Only the client subfolder
// is copied, for example from "D:/old/OlcClient" to "D:/new/OlcClient", and the original stays in
// place.
bool TBConfigForm::CopyRootFolder(RootKind kind, const QString &folder, bool fromField)
{
    const RootFolder root = kind == RootKind::Olc
                                ? RootFolder{OlcDirectory, OlcClientDirectory, "OlcClient", "\\OlcServer および \\OlcClient"}
                                : RootFolder{AccountDirectory, AccClientDirectory, "AccClient",
                                             "\\AccServer および \\AccClient"};
    if (folder.isEmpty() || (fromField && !EnsureFolder(folder)) || SameFolder(folder, root.setting))
        return false;
    const QString question = root.setting + QStringLiteral(" の中の ｻﾌﾞ･ﾌｫﾙﾀﾞ ") + QString::fromUtf8(root.subfolders) +
                             QStringLiteral(" とその中の ﾌｧｲﾙ をすべて ") + QStringLiteral(" ｻﾌﾞ･ﾌｫﾙﾀﾞ ごと ") + folder +
                             QStringLiteral(" に ｺﾋﾟｰ します.\r\n") + QStringLiteral("よろしいですか?");
    if (!AskYesNo(this, "CopyQuestion", question))
        return false;
    const QString subfolder = QLatin1Char('/') + QLatin1String(root.subfolder);
    // Moving "D:/old" to "D:/old/OlcClient" makes the target "D:/old/OlcClient/OlcClient", which
    // lies inside the source, so the check below refuses it.
    const QString from = ResolveSettingPath(root.setting) + subfolder, to = ResolveSettingPath(folder) + subfolder;
    // A copy into its own subtree would never end; refused before anything is made.
    if (InsideFolder(to, from) || !EnsureFolder(to) || !CopyDirectoryFiles(this, from, to))
        return false;
    Inform(this, "CopyDone", QStringLiteral("ｺﾋﾟｰ はすべて完了しました.\r\n") + root.setting +
                     QStringLiteral(" の中の ｻﾌﾞ･ﾌｫﾙﾀﾞ と ﾌｧｲﾙ はすべてそのまま残っています.\r\n") +
                     QStringLiteral("必要なら手作業でそれらを削除してください."));
    // The settings change only after the copy succeeded; the client directory is built from the
    // folder as given, not resolved.
    root.setting = folder;
    root.clientDirectory = folder + subfolder;
    if (kind == RootKind::Account)
        BindAccountListFile(); // the list's changes go to the copy from now on
    SaveSettingsReported();
    return true;
}

// Any refusal from CopyRootFolder, a declined question included, shows the same failure box. Both
// root edits are then reset to the settings in force.
void TBConfigForm::MoveRootFolder(RootKind kind, QString folder, bool fromField)
{
    if (!CopyRootFolder(kind, WithoutTrailingSeparator(folder), fromField))
        Inform(this, "RootFailed", QString::fromUtf8(RootFailedText));
    ui->OlcDirEdit->setText(OlcDirectory);
    ui->AccDirEdit->setText(AccountDirectory);
}

// ---- log level and viewer list ------------------------------------------------------

void TBConfigForm::LogLevelExit()
{
    // Only the first character counts: "2" and "27" both give level 2, named BETA. Empty text, or
    // a level outside ZERO to DELTA, sets ALPHA with an empty LogLebel.
    const QString text = ui->LogLevelEdit->text();
    const int level = text.isEmpty() ? -1 : text.front().unicode() - '0';
    if (level >= ZERO && level <= DELTA) {
        LogLebelNumber = level;
        LogLebel = QLatin1String(LogLevelNames[level]);
    } else {
        LogLebelNumber = ALPHA;
        LogLebel.clear();
    }
    ui->LogLevelEdit->setText(QString::number(LogLebelNumber));
    SaveSettingsReported();
}

// Brings the list built at the last show to the front; before any show there is none, and nothing
// happens.
void TBConfigForm::ShowViewerList()
{
    if (!ViewerListForm)
        return;
    ViewerListForm->show();
    ViewerListForm->raise();
    ViewerListForm->activateWindow();
}

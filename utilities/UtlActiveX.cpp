/*
 * Installs and uninstalls a set of control files by copying them from a start folder into a system
 * folder and recording each server file's path under a registry key in the local machine root.
 * Each step reports its outcome as a line of text through the report callback and returns whether
 * it succeeded. InstallHtmlControl copies every control file first and writes registry entries
 * only if all copies succeeded. UninstallHtmlControl stops if any installed file is newer than its
 * start folder copy; otherwise it removes the registry entries before deleting the files. File
 * comparisons use modification times, which copies keep from their source.
 */
#include "utilities/UtlActiveX.h"

#include "platform/FileSave.h"
#include "platform/Registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>


// Each control file must be present in the start folder; it is copied on install and deleted on
// uninstall.
const QStringList HtmlControlInstaller::ControlFiles = {
    QStringLiteral("HTML.ocx"), QStringLiteral("NMOCOD.dll"), QStringLiteral("NMORENU.dll"),
    QStringLiteral("NMSCKN.dll"), QStringLiteral("NMW3VWN.dll")};
// Both server files are also control files, so they are already copied by the time they are
// registered.
const QStringList HtmlControlInstaller::ServerFiles = {QStringLiteral("NMOCOD.dll"), QStringLiteral("HTML.ocx")};
const QString HtmlControlInstaller::RegistrationKey = QStringLiteral("SOFTWARE\\Classes\\HtmlControl");

namespace {

const QString NewerText = QStringLiteral(" : インストールしたファイルより新しいので削除しません");

// A file without its owner's write permission is read-only: like the system
// it stands in for, it is neither replaced nor deleted.
bool readOnly(const QString &path)
{
    return !QFileInfo(path).permission(QFile::WriteOwner);
}

// Saves a copy of source over target, keeping the source's modification time
// so a later install sees the copies as equal.
bool copyKeepingTime(const QString &source, const QString &target)
{
    QFile in(source);
    plat::FileSave out(target);
    // Short-circuiting runs each step only if the earlier ones succeeded, and the time is set
    // before the copy is committed.
    return in.open(QIODevice::ReadOnly) && out.open() && plat::CopyAll(in, out.file(), nullptr)
        && out.file().setFileTime(QFileInfo(source).lastModified(), QFileDevice::FileModificationTime) && out.commit();
}

} // namespace

HtmlControlInstaller::HtmlControlInstaller(QString startFolder, QString systemFolder,
                                           std::function<void(const QString &)> report)
    : startFolder_(std::move(startFolder)), systemFolder_(std::move(systemFolder)), report_(std::move(report))
{
}

QString HtmlControlInstaller::startPath(const QString &file) const
{
    return QDir(startFolder_).filePath(file);
}

QString HtmlControlInstaller::systemPath(const QString &file) const
{
    return QDir(systemFolder_).filePath(file);
}

bool HtmlControlInstaller::CheckStartFile(const QString &file)
{
    if (QFileInfo(startPath(file)).isFile())
        return true;
    report_(file + QStringLiteral(" : ファイルが起動ディレクトリにありません"));
    return false;
}

bool HtmlControlInstaller::CheckAllStartFiles()
{
    bool all = true;
    for (const QString &file : ControlFiles)
        all = CheckStartFile(file) && all;
    return all;
}

bool HtmlControlInstaller::CopyToSystemDir(const QString &file)
{
    if (!CheckStartFile(file))
        return false;
    const QFileInfo source(startPath(file)), target(systemPath(file));
    // A target at least as new as the source counts as already installed and returns true without
    // copying. An earlier copy made by copyKeepingTime has an equal time, so installing twice
    // copies nothing.
    if (target.exists() && target.lastModified() >= source.lastModified()) {
        report_(file + QStringLiteral(" : ファイルがすでに存在します"));
        return true;
    }
    // A read-only existing target blocks the copy, and mkpath creates the system folder when it is
    // absent.
    const bool copied = (!target.exists() || !readOnly(target.filePath())) && QDir().mkpath(systemFolder_)
        && copyKeepingTime(source.filePath(), target.filePath());
    report_(file + (copied ? QStringLiteral(" : ファイルをコピーしました") : QStringLiteral(" : ファイルのコピーができません")));
    return copied;
}

bool HtmlControlInstaller::newerThanShipped(const QString &file) const
{
    const QFileInfo installed(systemPath(file)), original(startPath(file));
    // Only strictly newer counts: a copy made here has an equal time, and a missing file on either
    // side gives false.
    return installed.exists() && original.exists() && installed.lastModified() > original.lastModified();
}

bool HtmlControlInstaller::DeleteFromSystemDir(const QString &file)
{
    // The uninstall loop ignores this false, so a file that is already gone does not stop the
    // rest.
    if (!QFileInfo::exists(systemPath(file))) {
        report_(file + QStringLiteral(" : システムディレクトリに見当たりません"));
        return false;
    }
    if (newerThanShipped(file)) {
        report_(file + NewerText);
        return false;
    }
    const bool deleted = !readOnly(systemPath(file)) && QFile::remove(systemPath(file));
    report_(file + (deleted ? QStringLiteral(" : ファイルを削除しました") : QStringLiteral(" : ファイルを削除できません")));
    return deleted;
}

bool HtmlControlInstaller::CallServerEntry(const QString &file, bool reg)
{
    const QString entry = reg ? QStringLiteral("DllRegisterServer") : QStringLiteral("DllUnregisterServer");
    QString library = systemPath(file);
    // The system folder copy is preferred; the start folder copy is used only when the system
    // folder has no such file.
    if (!QFileInfo(library).isFile())
        library = startPath(file);
    if (!QFileInfo(library).isReadable()) {
        report_(file + QStringLiteral(" : ロードに失敗"));
        return false;
    }
    // For example, HTML.ocx gives the key SOFTWARE\Classes\HtmlControl\HTML.ocx.
    const QString key = RegistrationKey + QLatin1Char('\\') + file;
    try {
        // Registering writes the library's absolute path as the key's default value, and
        // unregistering deletes the key. The entry name only labels the report, and any
        // RegistryError is reported as a failure.
        plat::UpdateRegistry(plat::RootKey::LocalMachine, [&](plat::RegKey &root) {
            if (reg)
                root.createKey(key).writeString(QString(), QFileInfo(library).absoluteFilePath());
            else
                root.deleteKey(key);
        });
    } catch (const plat::RegistryError &) {
        report_(file + QStringLiteral(" : ") + entry + QStringLiteral(" に失敗しました"));
        return false;
    }
    report_(file + QStringLiteral(" : ") + entry + QStringLiteral(" に成功しました"));
    return true;
}

void HtmlControlInstaller::InstallHtmlControl()
{
    bool all = true;
    for (const QString &file : ControlFiles)
        all = CopyToSystemDir(file) && all;
    if (!all) {
        report_(QStringLiteral("レジストリへの登録を打ち切ります"));
        return;
    }
    // The results are ignored, so one failed registration does not skip the next.
    for (const QString &file : ServerFiles)
        CallServerEntry(file, true);
}

void HtmlControlInstaller::UninstallHtmlControl()
{
    // A file newer than the shipped copy came with another installation that
    // still uses the control: nothing is unregistered or deleted. A file that
    // is already gone does not stop the others.
    bool newer = false;
    for (const QString &file : ControlFiles) {
        if (newerThanShipped(file)) {
            report_(file + NewerText);
            newer = true;
        }
    }
    if (newer) {
        report_(QStringLiteral("レジストリからの登録抹消を打ち切ります"));
        return;
    }
    // Entries are removed while the files still exist, then the files are deleted; deletion
    // results are not checked.
    for (const QString &file : ServerFiles)
        CallServerEntry(file, false);
    for (const QString &file : ControlFiles)
        DeleteFromSystemDir(file);
}

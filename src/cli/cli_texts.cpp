/*
 * Holds the terminal front end's own texts as a fixed table of rows, one per CliText id, each with
 * an English, a Simplified Chinese and a Traditional Chinese string in UTF-8. Text finds an id in
 * that table and returns the string for the language the language manager currently reports, so a
 * language set after startup changes later lookups without any reload. Placeholders %1 to %4 are
 * left in the strings and filled by the callers with QString::arg.
 */
#include "cli/cli_texts.h"

#include "lang/language_manager.h"

namespace tessera::cli {
namespace {

// One table entry; the three pointers refer to string literals, so rows own nothing and live for
// the whole program.
struct Row {
    CliText id;
    const char* english;
    const char* simplified;
    const char* traditional;
};

// The usage text must stay in step with ParseCommandLine's commands and with ExitCode: it promises
// 0 done, 1 failed, 2 usage, 3 wrong password, 4 cancelled, matching the enum. Rows may be in any
// order because Text searches by id. CreateSizes takes four arguments in order: protected MiB,
// share MiB, total MiB and the file system name.
const Row kRows[] = {
    {CliText::Usage,
     "Usage: tessera-cli [--disk DISK]... [--password-fd N] COMMAND [OPTIONS]\n"
     "Commands:\n"
     "  status                               the disk, its areas and what is open\n"
     "  create [--share-mib N | --protected-mib N] [--fs fat|ntfs] [--reminder TEXT] [--yes]\n"
     "  open [--read-only] [--recover]       open the protected area (prints its folder)\n"
     "  close [--force]                      close the protected area\n"
     "  passwd [--reminder TEXT] [--old-password-fd N --new-password-fd M]\n"
     "  delete [--yes]                       give the whole disk back to the share area\n"
     "  options --read-only on|off\n"
     "--disk takes one TESSERA_DISKS entry: PATH[,serial=SERIAL][,fixed].\n"
     "Passwords are asked on the terminal, or read as one line from a file descriptor.\n"
     "Exit codes: 0 done, 1 failed, 2 usage, 3 wrong password, 4 cancelled.",
     "用法: tessera-cli [--disk 规格]... [--password-fd N] 命令 [选项]\n"
     "命令:\n"
     "  status                               显示优盘、两个区域以及已打开的内容\n"
     "  create [--share-mib N | --protected-mib N] [--fs fat|ntfs] [--reminder 文本] [--yes]\n"
     "  open [--read-only] [--recover]       打开加密区（输出其文件夹）\n"
     "  close [--force]                      关闭加密区\n"
     "  passwd [--reminder 文本] [--old-password-fd N --new-password-fd M]\n"
     "  delete [--yes]                       删除加密区，整个优盘归还共享区\n"
     "  options --read-only on|off\n"
     "--disk 取一个 TESSERA_DISKS 条目: 路径[,serial=序列号][,fixed]。\n"
     "密码在终端输入，或从文件描述符读取一行。\n"
     "退出码: 0 完成, 1 失败, 2 用法错误, 3 密码错误, 4 已取消。",
     "用法: tessera-cli [--disk 規格]... [--password-fd N] 命令 [選項]\n"
     "命令:\n"
     "  status                               顯示隨身碟、兩個區域以及已開啟的內容\n"
     "  create [--share-mib N | --protected-mib N] [--fs fat|ntfs] [--reminder 文字] [--yes]\n"
     "  open [--read-only] [--recover]       開啟加密區（輸出其資料夾）\n"
     "  close [--force]                      關閉加密區\n"
     "  passwd [--reminder 文字] [--old-password-fd N --new-password-fd M]\n"
     "  delete [--yes]                       刪除加密區，整個隨身碟歸還共享區\n"
     "  options --read-only on|off\n"
     "--disk 取一個 TESSERA_DISKS 條目: 路徑[,serial=序號][,fixed]。\n"
     "密碼在終端輸入，或從檔案描述元讀取一行。\n"
     "結束碼: 0 完成, 1 失敗, 2 用法錯誤, 3 密碼錯誤, 4 已取消。"},
    {CliText::UnknownCommand, "Unknown command \"%1\". Run tessera-cli --help for the list.",
     "未知命令 \"%1\"。运行 tessera-cli --help 查看命令列表。",
     "未知命令 \"%1\"。執行 tessera-cli --help 查看命令清單。"},
    {CliText::BadOption, "Option \"%1\" is wrong here. Run tessera-cli --help for the usage.",
     "选项 \"%1\" 用法错误。运行 tessera-cli --help 查看用法。",
     "選項 \"%1\" 用法錯誤。執行 tessera-cli --help 查看用法。"},
    {CliText::PasswordPrompt, "Password: ", "密码: ", "密碼: "},
    {CliText::NewPasswordPrompt, "New password: ", "新密码: ", "新密碼: "},
    {CliText::ConfirmPasswordPrompt, "Password again: ", "确认密码: ", "確認密碼: "},
    {CliText::OldPasswordPrompt, "Old password: ", "旧密码: ", "舊密碼: "},
    {CliText::ReminderPrompt, "Password reminder (may stay empty): ", "密码提示（可以为空）: ",
     "密碼提示（可以為空）: "},
    {CliText::ShowReminderHint, "(type ? and Enter to see the password reminder)",
     "（输入 ? 并回车可查看密码提示）", "（輸入 ? 並按 Enter 可查看密碼提示）"},
    {CliText::ReminderIs, "Password reminder: %1", "密码提示: %1", "密碼提示: %1"},
    {CliText::NoTerminal,
     "No terminal to ask the password on. Give it with --password-fd N (for passwd: "
     "--old-password-fd N --new-password-fd M).",
     "没有可以输入密码的终端。请用 --password-fd N 提供密码（passwd 用 --old-password-fd N "
     "--new-password-fd M）。",
     "沒有可以輸入密碼的終端。請用 --password-fd N 提供密碼（passwd 用 --old-password-fd N "
     "--new-password-fd M）。"},
    {CliText::TypeYes, "This erases data. Type yes to go on: ", "此操作会删除数据。输入 yes 继续: ",
     "此操作會刪除資料。輸入 yes 繼續: "},
    {CliText::YesNo, " [y/N] ", " [y/N] ", " [y/N] "},
    {CliText::ChooseDisk, "Several USB disks are present. Choose a drive (%1): ",
     "系统中存在多个优盘。请选择盘符（%1）: ", "系統中存在多個隨身碟。請選擇磁碟機代號（%1）: "},
    {CliText::NoProtectedArea,
     "This disk has no protected area. Create one with: tessera-cli create",
     "该优盘没有加密区。请用 tessera-cli create 创建。",
     "該隨身碟沒有加密區。請用 tessera-cli create 建立。"},
    {CliText::NothingOpen, "The protected area is not open.", "加密区没有打开。", "加密區沒有開啟。"},
    {CliText::FilesOpenUseForce,
     "Files on the protected area are still open. Close them, or run: tessera-cli close --force",
     "加密区上仍有打开的文件。请关闭它们，或运行: tessera-cli close --force",
     "加密區上仍有開啟的檔案。請關閉它們，或執行: tessera-cli close --force"},
    {CliText::Closed, "The protected area is closed.", "加密区已关闭。", "加密區已關閉。"},
    {CliText::AlreadyOpen, "The protected area is already open.", "加密区已经打开。",
     "加密區已經開啟。"},
    {CliText::DriverUnavailable,
     "The volume driver (orvcryptd) could not be reached. Check that it is installed and that "
     "you may start it.",
     "无法连接卷驱动 (orvcryptd)。请检查是否已安装以及是否有权限启动它。",
     "無法連線卷驅動 (orvcryptd)。請檢查是否已安裝以及是否有權限啟動它。"},
    {CliText::SettingsSaved, "Settings saved.", "设置已保存。", "設定已儲存。"},
    {CliText::SettingsNotSaved, "The settings could not be written to the disk. Check that the "
     "disk is plugged in and writable.",
     "无法把设置写入优盘。请检查优盘是否插好且可写。", "無法把設定寫入隨身碟。請檢查隨身碟是否插好且可寫。"},
    {CliText::Answered, "(answered %1)", "（回答: %1）", "（回答: %1）"},
    {CliText::CreateSizes, "Protected area %1 MiB, share area %2 MiB, of %3 MiB (%4).",
     "加密区 %1 MB，共享区 %2 MB，共 %3 MB（%4）。", "加密區 %1 MB，共享區 %2 MB，共 %3 MB（%4）。"},
};

}  // namespace

// Searches the table linearly and returns at the first row with the id, so a duplicate id would
// shadow any later row. Any language value other than the two Chinese ones, including an unknown
// one, gets English: kLangChineseTraditional returns the third string, kLangChineseSimplified the
// second, anything else the first. The literal is converted on each call, giving a fresh QString.
QString Text(CliText id) {
    // Read on every call rather than cached, so the language main sets before parsing is honoured.
    const uint16_t language = CLanguageManger::Instance().GetCurrentLanguage();
    for (const Row& row : kRows) {
        if (row.id != id) continue;
        if (language == kLangChineseSimplified) return QString::fromUtf8(row.simplified);
        if (language == kLangChineseTraditional) return QString::fromUtf8(row.traditional);
        return QString::fromUtf8(row.english);
    }
    // Reached only for an id with no row; the caller then prints an empty line rather than
    // failing.
    return {};
}

}  // namespace tessera::cli

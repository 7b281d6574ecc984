// The man pages and bash completion as built: they render without
// warnings, and they know every option the programs take (the option table,
// the update server's --help), so an option added without its page entry or
// completion shows here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Parameters.h"
#include "testsupport.h"

namespace {

using testsupport::ProcResult;
using testsupport::SplitLines;
using testsupport::TempDir;

const std::string MAN_DIR = std::string(QUORVEL_BINARY_DIR) + "/man/";
const std::string COMPLETION = std::string(QUORVEL_SOURCE_DIR) + "/docs/completion/Quorvel";

bool Installed(const char* program)
{
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

ProcResult Render(const std::string& page)
{
    testsupport::RunOptions options;
    options.env = {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C"};
    return testsupport::Run({"/usr/bin/man", "-l", MAN_DIR + page}, options);
}

// Quorvel's options but -Y, a table row that only reports itself as unhandled.
std::set<std::string> TableOptions()
{
    std::set<std::string> options;
    for (const OptionRow* row = g_rgOptions; row->kind != -1; ++row)
        if (std::string(row->text) != "-Y")
            options.insert(row->text);
    return options;
}

std::set<std::string> LongOptions(const std::string& text)
{
    std::set<std::string> found;
    std::regex option("--[a-z][a-z0-9-]*");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        found.insert(it->str());
    return found;
}

// The completion's candidates for the words, the last one being completed.
std::vector<std::string> Complete(const std::vector<std::string>& words, const std::string& function = "_quorvel")
{
    std::string array;
    for (const std::string& w : words)
        array += " '" + w + "'";
    std::string script = "source '" + COMPLETION + "'; COMP_WORDS=(" + array + "); COMP_CWORD=" +
                         std::to_string(words.size() - 1) + "; " + function + "; printf '%s\\n' \"${COMPREPLY[@]}\"";
    ProcResult r = testsupport::Run({"/bin/bash", "--norc", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = SplitLines(r.out);
    lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
    return lines;
}

TEST(ManPages, RenderWithoutWarnings)
{
    if (!Installed("man") || !Installed("groff"))
        GTEST_SKIP() << "man and groff are not installed (Debian packages man-db, groff-base)";
    for (const char* page : {"Quorvel.1", "quorvel-updateserver.1"}) {
        SCOPED_TRACE(page);
        ProcResult r = Render(page);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("NAME"), std::string::npos);
        ProcResult lint = testsupport::Run({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", MAN_DIR + page});
        EXPECT_EQ(lint.status, 0);
        EXPECT_EQ(lint.err, "") << "groff warnings";
    }
    // The build's own default server is what the page names.
    EXPECT_NE(Render("Quorvel.1").out.find(QUORVEL_DEFAULT_SERVER_HOST), std::string::npos);
}

TEST(ManPages, DescribeEveryOption)
{
    if (!Installed("man"))
        GTEST_SKIP() << "man is not installed (Debian package man-db)";
    // An entry begins a line: "-d SERIAL", "-h, -H, --help", "-n, -Z WORD".
    std::string page = Render("Quorvel.1").out;
    for (const std::string& option : TableOptions()) {
        std::regex entry("\\n {7}(\\S+, )*" + option + "(\\s|,)");
        EXPECT_TRUE(std::regex_search(page, entry)) << option << " has no entry in Quorvel(1)";
    }
    ProcResult help = testsupport::Run({QUORVEL_UPDATESERVER_BIN, "--help"});
    std::set<std::string> serverOptions = LongOptions(help.out);
    ASSERT_FALSE(serverOptions.empty());
    std::set<std::string> described = LongOptions(Render("quorvel-updateserver.1").out);
    for (const std::string& option : serverOptions)
        EXPECT_TRUE(described.count(option)) << option << " is missing from quorvel-updateserver(1)";
}

TEST(Completion, OffersTheOptionsAndTheirValues)
{
    std::vector<std::string> offered = Complete({"Quorvel", "-"});
    EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), TableOptions());
    EXPECT_EQ(Complete({"Quorvel", "-O"}), std::vector<std::string>{"-OVERRIDE"});
    EXPECT_EQ(Complete({"Quorvel", "-U", "-t", ""}), (std::vector<std::string>{"USB", "TCPIP", "RECOVER"}));
    EXPECT_EQ(Complete({"Quorvel", "-U", "-t", "R"}), std::vector<std::string>{"RECOVER"});

    // -d offers the devices of the store that -i names; other entries are not devices.
    TempDir home;
    for (const char* entry : {"quorvel/40F5849A", "quorvel/00001234", "quorvel/notadevice"})
        std::filesystem::create_directories(home.file(entry));
    std::vector<std::string> serials = Complete({"Quorvel", "-i", home.path(), "-U", "-d", ""});
    EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()), (std::set<std::string>{"40F5849A", "00001234"}));
    EXPECT_EQ(Complete({"Quorvel", "-i", home.path(), "-d", "4"}), std::vector<std::string>{"40F5849A"});

    // -f offers images and directories.
    testsupport::WriteFile(home.file("a.bird"), "");
    testsupport::WriteFile(home.file("a.txt"), "");
    std::vector<std::string> files = Complete({"Quorvel", "-U", "-f", home.file("")});
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
              (std::set<std::string>{home.file("quorvel"), home.file("a.bird")}));

    ProcResult help = testsupport::Run({QUORVEL_UPDATESERVER_BIN, "--help"});
    std::vector<std::string> server = Complete({"quorvel-updateserver", "--"}, "_quorvel_updateserver");
    EXPECT_EQ(std::set<std::string>(server.begin(), server.end()), LongOptions(help.out));
}

}  // namespace

// The tool as a job at a terminal: the terminal is tmux's, with an interactive bash
// for the job control, and its screen (or what reached it, byte for byte) is read
// once the run is over.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

class TerminalTest : public testing::TestWithParam<ToolBuild> {
protected:
    void SetUp() override
    {
        if (!namespaceProblem().empty()) {
            GTEST_SKIP() << namespaceProblem();
        }
        if (std::system("command -v tmux >/dev/null") != 0) {
            GTEST_SKIP() << "tmux is not installed";
        }
    }
    const char* binary() const { return GetParam().binary; }
};

// A script that starts a terminal of the given width, with "$tool" naming the tool
// in its shell, runs body (whose lines drive it through "t", tmux on that terminal),
// and ends the terminal. "await" waits until the typed command has written the
// file "status".
std::string terminalScript(const std::string& tool, int columns, const std::string& body)
{
    return "set -u\n"
           "t() { tmux -S tmux.socket \"$@\"; }\n"
           "await() { tries=0; while [ ! -s status ] && [ $tries -lt 1500 ]; do tries=$((tries + 1)); sleep 0.01; done; }\n"
           "t new-session -d -x " + std::to_string(columns) + " -y 20 'tool=" + tool +
           " PS1=\"$ \" bash --norc --noprofile -i'\n"
           "sleep 0.2\n" + body + "t kill-server\n";
}

// Runs terminalScript in the sandbox's namespace: what it prints, and its status.
ToolRun runAtTerminal(Sandbox& sandbox, const std::string& tool, int columns, const std::string& body)
{
    std::string script = sandbox.path("terminal.sh");
    sandbox.writeFile(script, terminalScript(tool, columns, body));
    return sandbox.run("/bin/bash", {script});
}

std::string image(std::size_t size)
{
    std::string bytes;
    for (std::size_t index = 0; index < size; ++index) {
        bytes += static_cast<char>(index * 13 % 251);
    }
    return bytes;
}

// The command (followed by "off" or "on") that holds the terminal's output or lets
// it go, as Ctrl-S and Ctrl-Q do, without keys that the shell could take: tcflow on
// the controlling terminal, from a script that it writes into the work directory.
std::string terminalFlow(Sandbox& sandbox)
{
    sandbox.writeFile(sandbox.workPath("flow.sh"),
                      "exec perl -MPOSIX -e 'open(my $t, \"+<\", \"/dev/tty\") or die; "
                      "tcflow(fileno($t), $ARGV[0] eq \"on\" ? TCOON : TCOOFF) or die' \"$1\"\n");
    return "sh '" + sandbox.workPath("flow.sh") + "' ";
}

// With "stty tostop" a process outside the terminal's foreground group is stopped
// when it writes there: the copy runs in a group of its own, yet its messages must
// reach the screen and the run must end.
TEST_P(TerminalTest, ShowsTheCopysMessagesWithTostop)
{
    Sandbox sandbox;
    sandbox.addDrive("mnt/BOARD", "full-drive", "64k");
    sandbox.writeFile(sandbox.workPath("app.bin"), image(256 << 10));
    ToolRun run = runAtTerminal(sandbox, binary(), 150,
        "t send-keys 'stty tostop; \"$tool\" -I app.bin -O BOARD; echo $? >status' Enter\n"
        "await; sleep 0.1; t capture-pane -pJ >screen; cat status\n");
    EXPECT_EQ(run.out, "255\n") << run.err;
    std::string screen = readFile(sandbox.workPath("screen"));
    EXPECT_NE(screen.find("No space left on device"), std::string::npos) << screen;
    EXPECT_NE(screen.find("copy failed: scp exited with status 1"), std::string::npos) << screen;
}

// Ctrl-C ends the copy, then the tool by SIGINT; nothing of the copy still reads the
// source, and nothing of it is left on the drive.
TEST_P(TerminalTest, EndsTheWholeCopyOnCtrlC)
{
    Sandbox sandbox;
    sandbox.addDrive("mnt/BOARD");
    ASSERT_EQ(mkfifo(sandbox.workPath("app.bin").c_str(), 0644), 0);
    ToolRun run = runAtTerminal(sandbox, binary(), 150,
        "t send-keys '\"$tool\" -I app.bin -O BOARD' Enter\n"
        "exec 7>app.bin\n"
        "head -c 4096 /dev/zero >&7; sleep 0.3\n"
        // A job that Ctrl-C ended ends the shell's command list too: its status comes after.
        "t send-keys C-c; sleep 0.3; t send-keys 'echo $? >status' Enter; await; cat status\n"
        "(trap '' PIPE; printf x >&7) 2>/dev/null && echo 'still read' || echo 'no reader'\n");
    EXPECT_EQ(run.out, "130\nno reader\n") << run.err;
    EXPECT_TRUE(sandbox.landedFiles(0).empty());
}

// A name that holds an escape sequence reaches the terminal harmlessly, through the
// copying line and the progress line: the window's title stays. Into a file the
// copying line is the name byte for byte.
TEST_P(TerminalTest, KeepsNamesFromDrivingTheTerminal)
{
    const std::string name = "app\033]2;PWNED\007.bin";
    Sandbox sandbox;
    std::string board = sandbox.addDrive("mnt/BOARD");
    sandbox.writeFile(sandbox.workPath(name), image(64 << 10));
    sandbox.writeFile(sandbox.workPath("flash.sh"), "exec \"$tool\" -I \"$(printf 'app\\033]2;PWNED\\007.bin')\" -O BOARD\n");
    ToolRun run = runAtTerminal(sandbox, binary(), 150,
        "t display -p '#{pane_title}' >title-before\n"
        "t send-keys 'sh flash.sh; echo $? >status' Enter\n"
        "await; sleep 0.1; t display -p '#{pane_title}' >title-after; t capture-pane -pJ >screen; cat status\n");
    EXPECT_EQ(run.out, "0\n") << run.err;
    EXPECT_EQ(readFile(sandbox.workPath("title-after")), readFile(sandbox.workPath("title-before")));
    EXPECT_NE(readFile(sandbox.workPath("title-after")), "PWNED\n");
    std::string screen = readFile(sandbox.workPath("screen"));
    EXPECT_NE(screen.find("copying app?]2;PWNED?.bin to " + board), std::string::npos) << screen;

    Sandbox piped;
    std::string pipedBoard = piped.addDrive("mnt/BOARD");
    piped.writeFile(piped.workPath(name), image(64 << 10));
    ToolRun intoFile = piped.run(binary(), {"-I", name, "-O", "BOARD"});
    EXPECT_EQ(intoFile.exitCode, 0);
    EXPECT_EQ(intoFile.out, "copying " + name + " to " + pipedBoard + "\n");
}

// Every line that shows a fragment, an argument or a mount directory shows control
// characters as "?" on a terminal: C0 and DEL, C1 in UTF-8 (U+009B, U+0085) and C1
// bytes that belong to no UTF-8 sequence (0x9B). Into a file, each line is byte for byte.
TEST_P(TerminalTest, KeepsFragmentsArgumentsAndDirectoriesFromDrivingTheTerminal)
{
    const std::string controls = "\033]2;PWNED\007\033[2J\302\233\302\205\233\177";
    const std::string shown = "?]2;PWNED??[2J????";
    const std::string printfControls = "\\033]2;PWNED\\007\\033[2J\\302\\233\\302\\205\\233\\177";
    struct Line {
        const char* what;
        std::string command;  // for sh in the work directory; "$c" holds the controls
        std::string out;      // "{C}" stands for the controls, "{D}" for the drive's directory
        // Lines are drawn and erased between those of out: they are read off the
        // screen, not out of what reached the terminal.
        bool erasesBetween = false;
        std::string hint = "";  // a line after out on the terminal alone
    };
    const std::string listingHint = "mirelto --list -O FRAGMENT shows which drives a fragment matches\n";
    const std::vector<Line> lines = {
        {"a fragment that is not found", "\"$tool\" -I app.bin -O \"X${c}Y\"",
         "X{C}Y not found. please ensure the device is correctly connected\n", false, listingHint},
        {"a fragment that is not found, with --all", "\"$tool\" -I app.bin -O \"X${c}Y\" --all",
         "X{C}Y not found. please ensure the device is correctly connected\n", false, listingHint},
        {"a mount directory in the list", "\"$tool\" -O \"OARD${c}\" --list; \"$tool\" -I app.bin -O \"X${c}Y\"",
         "{D}\t-\t-\t-\nX{C}Y not found. please ensure the device is correctly connected\n", false, listingHint},
        {"a fragment whose match is too long for the list", "\"$tool\" -O \"${c}0000\" --list",
         "a mount directory matching {C}0000 is longer than 255 bytes: left out of the list\n"},
        {"an unknown argument", "\"$tool\" \"-${c}\" -I app.bin -O BOARD", "{U}-{C}\n"},
        {"a fragment whose match is too long", "\"$tool\" -I app.bin -O \"${c}0000\"",
         "the mount directory matching {C}0000 is longer than 255 bytes\n"},
        // The lines drawn while the run waits: for the board's verdict, then for a drive.
        {"a mount directory and a fragment in the waiting lines",
         "\"$tool\" -I app.bin -O \"OARD${c}\" --verdict 0.3; \"$tool\" -I app.bin -O \"X${c}Y\" --wait 0.3",
         "copying app.bin to {D}\nX{C}Y not found. please ensure the device is correctly connected\n", true,
         listingHint},
        {"a mount directory in the copying line and in the drive-gone line",
         "MIRELTO_TEST_AFTER_LISTING=\"mount -t tmpfs other-drive '${board%/*}' && mkdir '$board'\" LD_PRELOAD=\"$hooks\" \"$tool\" -I app.bin -O \"OARD${c}\"",
         "copying app.bin to {D}\nthe drive at {D} went away before the copy\n"},
        // A board's line under --all, passed on with its directory in front, and the
        // last line; the second board's drive goes between the look and its run.
        {"a board's line under --all",
         "mkdir -p \"${board}2\" && mount -t tmpfs second-drive \"${board}2\" && MIRELTO_TEST_AFTER_LISTING=\"umount '${board}2'\" "
         "MIRELTO_TEST_AFTER_LISTING_NTH=$listings LD_PRELOAD=\"$hooks\" \"$tool\" -I app.bin -O \"OARD${c}\" --all",
         "copying app.bin to {D}\ncopying app.bin to {D}2\n{D}2: the drive at {D}2 went away before the copy\n"
         "1 of 2 boards flashed; failed: {D}2\n",
         true},
    };
    for (const Line& row : lines) {
        SCOPED_TRACE(row.what);
        // On the terminal; into a file from the sandbox; into a file at the terminal
        // (the stream written is asked, not the terminal that the tool was started from).
        for (int mode : {0, 1, 2}) {
            bool terminal = mode == 0;
            Sandbox sandbox;
            std::string board = sandbox.path("mnt/BOARD" + controls);
            sandbox.addDrive("mnt/BOARD" + controls);
            // The too-long fragment is found: a drive whose directory holds it, past 255 bytes.
            if (std::string(row.what).find("too long") != std::string::npos) {
                sandbox.addDrive("mnt/" + controls + "0000/" + std::string(250, 'p'));
            }
            sandbox.writeFile(sandbox.workPath("app.bin"), image(4096));
            // The macOS stand-in reads the table twice for one listing: to count, then to fill.
            sandbox.writeFile(sandbox.workPath("line.sh"), "c=$(printf '" + printfControls + "')\nboard='" +
                              sandbox.path("mnt/BOARD") + "'\"$c\"\nhooks='" MIRELTO_TEST_HOOKS "'\nexport ASAN_OPTIONS=verify_asan_link_order=0\n" +
                              "listings=" + (GetParam().macos ? "2" : "1") + "\n" + row.command + "\n");
            std::string out = row.out;
            std::string unknown = GetParam().macos ? "error: unknown option " : "unknown option ";
            for (const auto& place : {std::make_pair(std::string("{U}"), unknown),
                                      std::make_pair(std::string("{D}"), sandbox.path("mnt/BOARD{C}")),
                                      std::make_pair(std::string("{C}"), terminal ? shown : controls)}) {
                for (std::size_t at; (at = out.find(place.first)) != std::string::npos;) {
                    out.replace(at, place.first.size(), place.second);
                }
            }
            if (mode == 1) {
                sandbox.setEnvironment("tool", binary());
                ToolRun run = sandbox.run("/bin/sh", {sandbox.workPath("line.sh")});
                EXPECT_EQ(run.out, out) << "into a file";
                continue;
            }
            if (mode == 2) {
                ToolRun run = runAtTerminal(sandbox, binary(), 400,
                    "t send-keys 'sh line.sh >log; echo $? >status' Enter\nawait; cat status\n");
                EXPECT_EQ(run.out, "255\n") << run.err;
                EXPECT_EQ(readFile(sandbox.workPath("log")), out) << "into a file at a terminal";
                continue;
            }
            ToolRun run = runAtTerminal(sandbox, binary(), 400,
                "t display -p '#{pane_title}' >title-before\n"
                "t pipe-pane -o 'cat >>raw'\n"
                "t send-keys 'sh line.sh; echo $? >status' Enter\n"
                "await; sleep 0.1; t display -p '#{pane_title}' >title-after; t capture-pane -p >screen; cat status\n");
            EXPECT_EQ(run.out, "255\n") << run.err;
            EXPECT_EQ(readFile(sandbox.workPath("title-after")), readFile(sandbox.workPath("title-before")));
            std::string raw = readFile(sandbox.workPath("raw"));
            for (const std::string& control : {std::string("\007"), std::string("\033]"), std::string("\033[2J"),
                                               std::string("\302\233"), std::string("\302\205"), std::string("\233")}) {
                EXPECT_EQ(raw.find(control), std::string::npos) << "a control reached the terminal: " << raw;
            }
            if (row.erasesBetween) {
                std::string screen = readFile(sandbox.workPath("screen"));
                EXPECT_NE(screen.find(out + row.hint), std::string::npos) << screen;
                continue;
            }
            std::string onScreen = out + row.hint;
            for (std::size_t at = onScreen.find('\n'); at != std::string::npos; at = onScreen.find('\n', at + 2)) {
                onScreen.replace(at, 1, "\r\n");
            }
            EXPECT_NE(raw.find(onScreen), std::string::npos) << raw;
        }
    }
}

// The rows of one screen as tmux shows it, blanks at their ends cut.
std::vector<std::string> screenRows(const std::string& screen)
{
    std::vector<std::string> rows;
    std::size_t start = 0;
    for (std::size_t end; (end = screen.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string row = screen.substr(start, end - start);
        row.erase(row.find_last_not_of(' ') + 1);
        rows.push_back(row);
    }
    return rows;
}

// While the run waits for its drive, or for the board's verdict, one line says what
// it waits for, fitted to the terminal (never wrapped onto a second row); Ctrl-C
// ends the run (130), and the line is gone, all of it.
TEST_P(TerminalTest, ShowsWhatItWaitsForUntilCtrlC)
{
    struct Wait {
        const char* what;
        int columns;
        bool verdict;  // waits for the verdict of a board that is there, not for a drive
        std::string before = "";    // typed in front of the tool
        std::string redirect = "";  // typed behind it
    };
    const std::vector<Wait> waits = {
        {"for a drive, on a wide terminal", 150, false},
        {"for a drive, on 40 columns", 40, false},
        {"for the verdict, on 50 columns", 50, true},
        // Too narrow for the words and a name: the words alone, cut to fit. The line
        // is fitted to standard error's terminal: standard output goes into a file.
        {"for a drive, on 20 columns, output into a file", 20, false, "", " >log"},
        // A terminal that reports no width is taken to be 80 columns wide.
        {"for a drive, on a terminal that reports no width", 150, false, "stty cols 0; "},
    };
    for (const Wait& row : waits) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string board = sandbox.addDrive(row.verdict ? "media/ana/MIRELTO-BOARD" : "mnt/OTHER");
        sandbox.writeFile(sandbox.workPath("app.bin"), image(4096));
        std::string command = row.before + (row.verdict ? "\"$tool\" -I app.bin -O MIRELTO-BOARD --verdict 20"
                                                        : "\"$tool\" -I app.bin -O MIRELTO-BOARD --wait 20") +
                              row.redirect;
        ToolRun run = runAtTerminal(sandbox, binary(), row.columns,
            "t send-keys '" + command + "' Enter; sleep 0.5\n"
            "t capture-pane -p >during; t send-keys C-c; sleep 0.3\n"
            "t send-keys 'echo $? >status' Enter; await; t capture-pane -p >after; cat status\n");
        EXPECT_EQ(run.out, "130\n") << run.err;
        std::string words = row.verdict ? "waiting for the verdict" : "waiting for a drive that matches ";
        // The line leaves room for the echo of Ctrl-C: the words may be cut.
        words = words.substr(0, std::min(words.size(), static_cast<std::size_t>(row.columns - 3)));
        std::vector<std::string> during = screenRows(readFile(sandbox.workPath("during")));
        auto line = std::find_if(during.begin(), during.end(),
                                 [&](const std::string& text) { return text.compare(0, words.size(), words) == 0; });
        ASSERT_NE(line, during.end()) << "no waiting line: " << readFile(sandbox.workPath("during"));
        EXPECT_LT(static_cast<int>(line->size()), row.columns) << *line;
        EXPECT_TRUE(line + 1 == during.end() || (line + 1)->empty()) << "wrapped: " << *(line + 1);
        if (row.columns > 100) {
            EXPECT_EQ(*line, words + "MIRELTO-BOARD");
        }
        // Nothing of the line stays: the rows after the copying line are the shell's.
        std::vector<std::string> after = screenRows(readFile(sandbox.workPath("after")));
        auto echo = std::find_if(after.begin(), after.end(),
                                 [](const std::string& text) { return text.rfind("$ echo $? >status", 0) == 0; });
        ASSERT_NE(echo, after.end()) << readFile(sandbox.workPath("after"));
        for (auto shown = after.begin(); shown != echo; ++shown) {
            EXPECT_TRUE(shown->find("waiting for") == std::string::npos && shown->find("...") == std::string::npos)
                << "left on the screen: " << *shown;
        }
        if (!row.verdict) {
            EXPECT_TRUE(sandbox.landedFiles(0).empty());
        }
    }
}

// What reaches the terminal of names that hold C1 controls, or a byte that begins a
// UTF-8 character and is followed by an escape: each control as "?", never a
// sequence that the terminal would act on.
TEST_P(TerminalTest, ShowsEveryControlCharacterAsAQuestionMark)
{
    struct Name {
        std::string name;
        std::string shown;
    };
    const std::vector<Name> names = {
        {"c1\xc2\x9f" "end.bin", "c1?end.bin"},
        {"c1\xc2\x80" "start.bin", "c1?start.bin"},
        {"lead\xc3\x1b[31mred.bin", "lead\xc3?[31mred.bin"},
        {"lead\xe2\x82\x1b[1mbold.bin", "lead\xe2??[1mbold.bin"},
    };
    Sandbox sandbox;
    sandbox.addDrive("mnt/BOARD");
    std::string flash;
    for (const Name& row : names) {
        sandbox.writeFile(sandbox.workPath(row.name), image(4096));
        std::string quoted;
        for (unsigned char byte : row.name) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            quoted += octal;
        }
        flash += "\"$tool\" -I \"$(printf '" + quoted + "')\" -O BOARD\n";
    }
    sandbox.writeFile(sandbox.workPath("flash.sh"), flash);
    ToolRun run = runAtTerminal(sandbox, binary(), 150,
        "t pipe-pane -o 'cat >>raw'\n"
        "t send-keys 'sh flash.sh 2>&1; echo $? >status' Enter\n"
        "await; sleep 0.2; cat status\n");
    EXPECT_EQ(run.out, "0\n") << run.err;
    std::string raw = readFile(sandbox.workPath("raw"));
    for (const Name& row : names) {
        EXPECT_NE(raw.find("copying " + row.shown + " to "), std::string::npos) << row.shown << " in " << raw;
    }
    EXPECT_EQ(raw.find("\x1b[31m"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("\x1b[1m"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("\xc2\x9f"), std::string::npos) << raw;
}

// A run in the background draws no waiting line on a terminal that it does not own;
// one sent there (Ctrl-Z, bg) while its line is shown erases nothing when its wait
// ends, not even the line that the user is typing.
TEST_P(TerminalTest, DrawsNoWaitingLineFromTheBackground)
{
    Sandbox sandbox;
    sandbox.addDrive("mnt/OTHER");
    sandbox.writeFile(sandbox.workPath("app.bin"), image(4096));
    ToolRun run = runAtTerminal(sandbox, binary(), 150,
        "t send-keys '\"$tool\" -I app.bin -O MIRELTO-BOARD --wait 3 & sleep 0.5; echo waited' Enter; sleep 1\n"
        "t capture-pane -p >during; t send-keys 'wait %1; echo $? >status' Enter; await; cat status\n"
        "t send-keys 'clear; (\"$tool\" -I app.bin -O MIRELTO-BOARD --wait 1.5; touch done)' Enter; sleep 0.5\n"
        "t capture-pane -p >drawn; t send-keys C-z; sleep 0.2; t send-keys bg Enter; sleep 0.2; t send-keys partial\n"
        "tries=0; while [ ! -e done ] && [ $tries -lt 1000 ]; do tries=$((tries + 1)); sleep 0.01; done\n"
        "sleep 0.2; t capture-pane -p >after\n");
    EXPECT_EQ(run.out, "255\n") << run.err;
    std::string during = readFile(sandbox.workPath("during"));
    EXPECT_NE(during.find("waited"), std::string::npos) << during;
    EXPECT_EQ(during.find("waiting for"), std::string::npos) << during;
    std::string drawn = readFile(sandbox.workPath("drawn"));
    EXPECT_NE(drawn.find("waiting for a drive that matches MIRELTO-BOARD"), std::string::npos) << drawn;
    std::string after = readFile(sandbox.workPath("after"));
    EXPECT_NE(after.find("$ partial"), std::string::npos) << "the end of the wait erased the shell's line: " << after;
}

bool validUtf8(const std::string& bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        unsigned char lead = static_cast<unsigned char>(bytes[at]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || at + length > bytes.size()) {
            return false;
        }
        for (std::size_t next = 1; next < length; ++next) {
            if ((static_cast<unsigned char>(bytes[at + next]) & 0xC0) != 0x80) {
                return false;
            }
        }
        at += length;
    }
    return true;
}

// The progress line cuts a long name from the front, never inside a character:
// everything that reaches the terminal is valid UTF-8, at every width around the
// points where the name, then the words give way (with the amount, and on macOS
// without one).
TEST_P(TerminalTest, CutsNamesBetweenCharacters)
{
    std::string name;
    for (int count = 0; count < 40; ++count) {
        name += "\xc3\xa9";
    }
    name += ".bin";
    // The line leaves two columns for the echo of a Ctrl-C behind it.
    std::vector<int> widths = {28, 29, 30, 31, 32};
    for (int columns = 52; columns <= 62; ++columns) {
        widths.push_back(columns);
    }
    for (int columns : widths) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        Sandbox sandbox;
        sandbox.addDrive("mnt/BOARD");
        sandbox.writeFile(sandbox.workPath(name), image(64 << 10));
        sandbox.writeFile(sandbox.workPath("flash.sh"), "exec \"$tool\" -I '" + name + "' -O BOARD\n");
        ToolRun run = runAtTerminal(sandbox, binary(), columns,
            "t pipe-pane -o 'cat >>raw'\n"
            "t send-keys 'sh flash.sh 2>&1; echo $? >status' Enter\n"
            "await; sleep 0.2; cat status\n");
        EXPECT_EQ(run.out, "0\n") << run.err;
        std::string raw = readFile(sandbox.workPath("raw"));
        EXPECT_NE(raw.find("\033[K"), std::string::npos) << "no progress line: " << raw;
        EXPECT_TRUE(validUtf8(raw)) << raw;
        // Each drawing of the line ends whole: with the amount's ")" (Linux) or the
        // words (macOS), and no wider than the terminal.
        for (std::size_t end = raw.find("\033[K"); end != std::string::npos; end = raw.find("\033[K", end + 1)) {
            std::size_t start = raw.rfind('\r', end);
            std::string drawn = start == std::string::npos ? "" : raw.substr(start + 1, end - start - 1);
            if (drawn.empty()) {
                continue;
            }
            EXPECT_TRUE(drawn.back() == ')' || drawn.compare(drawn.size() - 5, 5, "board") == 0) << drawn;
        }
    }
}

// The progress line follows standard error: sent to a file, it gets nothing.
TEST_P(TerminalTest, DrawsNothingIntoAFile)
{
    Sandbox sandbox;
    sandbox.addDrive("mnt/BOARD");
    sandbox.writeFile(sandbox.workPath("app.bin"), image(1 << 20));
    ToolRun run = runAtTerminal(sandbox, binary(), 150,
        "t send-keys '\"$tool\" -I app.bin -O BOARD 2>err.txt; echo $? >status' Enter\n"
        "await; cat status; wc -c <err.txt\n");
    EXPECT_EQ(run.out, "0\n0\n") << run.err;
}

// Ctrl-S holds the terminal's output, and a write there waits until Ctrl-Q. A board's
// run that ends meanwhile must not cut that write short: every line reaches the
// screen, and a run that flashed every board still ends 0. The first board's run to
// start its copy holds the terminal for 2 s; the other's starts half a second
// later, and ends while the tool waits to write the first one's lines.
TEST_P(TerminalTest, KeepsEveryLineWhileTheTerminalIsHeld)
{
    struct Mode {
        const char* options;
        const char* driveSize;     // the boards' drives: "64k" takes no whole image
        const char* eachLine;      // what the tool writes for each board, behind "DIR: "
        const char* lastLine;
        const char* status;
    };
    // (--all draws its progress line meanwhile: with it on the screen, a board's end
    // would cut that short rather than the line behind it.)
    const Mode modes[] = {
        {"--all 2>err", "64k", "copy failed: scp exited with status 1", "0 of 2 boards flashed; failed: ", "255\n"},
        {"--each --count 2", "1m", "flashed", "2 of 2 boards flashed", "0\n"},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.options);
        Sandbox sandbox;
        std::string first = sandbox.addDrive("mnt/BOARD1", "first-drive", mode.driveSize);
        std::string second = sandbox.addDrive("mnt/BOARD2", "second-drive", mode.driveSize);
        sandbox.writeFile(sandbox.workPath("app.bin"), image(256 << 10));
        std::string flow = terminalFlow(sandbox);
        sandbox.writeFile(sandbox.workPath("held.sh"),
                          "MIRELTO_TEST_BEFORE_SPAWN=\"if mkdir held 2>/dev/null; then " + flow + "off; "
                          "(sleep 2; " + flow + "on) </dev/null >/dev/null 2>&1 & else sleep 0.5; fi\" "
                          "LD_PRELOAD='" MIRELTO_TEST_HOOKS "' ASAN_OPTIONS=verify_asan_link_order=0 "
                          "\"$tool\" -I app.bin -O BOARD " + std::string(mode.options) + "; echo $? >status\n");
        ToolRun run = runAtTerminal(sandbox, binary(), 400,
            "t send-keys 'sh held.sh' Enter\n"
            "await; sleep 0.3; t capture-pane -pJ >screen; cat status\n");
        EXPECT_EQ(run.out, mode.status) << run.err;
        std::string screen = readFile(sandbox.workPath("screen"));
        for (const std::string& line : {first + ": " + mode.eachLine + "\n", second + ": " + mode.eachLine + "\n",
                                        std::string(mode.lastLine)}) {
            EXPECT_NE(screen.find(line), std::string::npos) << line << " is not on the screen:\n" << screen;
        }
        EXPECT_EQ(screen.find("write:"), std::string::npos) << screen;
    }
}

// A stop that comes while Ctrl-Z has paused the tool in a write to a held terminal
// (what the shell's kill does to a stopped job: SIGTERM, then SIGCONT) ends the run
// at once, with the terminal still held: that write must not begin again and wait.
TEST_P(TerminalTest, EndsOnAStopThatComesWhilePausedInAHeldWrite)
{
    Sandbox sandbox;
    sandbox.addDrive("mnt/BOARD", "full-drive", "64k");
    sandbox.writeFile(sandbox.workPath("app.bin"), image(256 << 10));
    std::string flow = terminalFlow(sandbox);
    // scp's line about the full drive is then what the tool waits to write.
    sandbox.writeFile(sandbox.workPath("held.sh"),
                      "MIRELTO_TEST_BEFORE_SPAWN=\"" + flow + "off\" "
                      "LD_PRELOAD='" MIRELTO_TEST_HOOKS "' ASAN_OPTIONS=verify_asan_link_order=0 "
                      "\"$tool\" -I app.bin -O BOARD & tool=$!\n"
                      "sleep 1.5; kill -TSTP $tool; sleep 0.5; kill -TERM $tool; kill -CONT $tool\n"
                      "for i in $(seq 80); do kill -0 $tool 2>/dev/null || break; sleep 0.1; done\n"
                      "kill -0 $tool 2>/dev/null && echo 'still running, the terminal held' >ended || echo ended >ended\n"
                      + flow + "on; wait $tool; echo $? >status\n");
    ToolRun run = runAtTerminal(sandbox, binary(), 400,
        "t send-keys 'sh held.sh' Enter\n"
        "await; cat ended status\n");
    EXPECT_EQ(run.out, "ended\n143\n") << run.err;
    EXPECT_TRUE(sandbox.landedFiles(0).empty());
}

INSTANTIATE_TEST_SUITE_P(Builds, TerminalTest, testing::ValuesIn(toolBuilds()), BuildName());

} // namespace

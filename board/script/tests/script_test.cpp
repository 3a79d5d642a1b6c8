/*
 * Tests the headless front end from the parser up to the built program. Script texts are compared
 * with the events they should give, and a ScriptLink is stepped by hand to check its clock.
 * script_run is then called in process with modules from LIGHTBAR_MODULE_DIR, checking answers,
 * screens and the call trace. The last part starts BOARD_PROGRAM through a shell and compares exit
 * status and merged output, for the other subcommands' refusals as well. Many expected texts are
 * exact, so a reworded message or a changed order of host calls fails here.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "board/script/script_link.h"
#include "board/script/script_run.h"
#include "board/script/script_text.h"
#include "testkit/module_cut.h"

namespace {

// ---- the script text ----------------------------------------------------

struct ParseCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters, digits and underscores.
    const char* name;
    std::string text;
    std::vector<LinkEvent> events;
    // Expected delay_ms by event index. The list may be shorter than `events`; an event past its
    // end is expected to have no delay, so a case without pauses leaves it empty.
    std::vector<uint32_t> delays;
};

// The plain TEST cases further down use the same name without this fixture. They do not clash,
// because gtest registers the parameterised ones as Texts/ScriptParse.
class ScriptParse : public testing::TestWithParam<ParseCase> {};

// Takes the byte as an unsigned number, so 0xE1 stays 225 where a signed char would turn negative
// and fail the comparison.
constexpr LinkEvent remote(uint16_t byte) {
    return LinkEvent{LinkEvent::Kind::remote_byte, byte};
}
// A BIOS key code has the scan code in the high byte and the character in the low one: 0x1C0D is
// Enter with CR, 0x4B00 is Left with no character.
constexpr LinkEvent local(uint16_t code) {
    return LinkEvent{LinkEvent::Kind::local_key, code};
}

TEST_P(ScriptParse, GivesTheEventsInOrder) {
    std::vector<ScriptEvent> events;
    std::string error;
    ASSERT_TRUE(script_parse(GetParam().text, false, events, error)) << error;
    // Asserted and not just expected, since the loop below uses one index for both lists and would
    // run past the shorter one.
    ASSERT_EQ(events.size(), GetParam().events.size());
    for (size_t i = 0; i < events.size(); i++) {
        EXPECT_EQ(events[i].event.kind, GetParam().events[i].kind) << i;
        EXPECT_EQ(events[i].event.value, GetParam().events[i].value) << i;
        EXPECT_EQ(events[i].delay_ms, i < GetParam().delays.size() ? GetParam().delays[i] : 0u) << i;
    }
}

// The compiler halves the doubled backslashes, so the parser sees \e where the table has two. In
// any_bios_code, 19200 is 0x4B00, the same key as {left}, which checks decimal against hex. In
// pauses_add_up, 300 and 200 make one delay of 500 on `[`, the next input, while `C` after it has
// 0 again. The \x00 case makes sure a zero byte is an event and does not end the text.
INSTANTIATE_TEST_SUITE_P(
    Texts, ScriptParse,
    testing::Values(
        ParseCase{"plain_bytes", "Jn", {remote('J'), remote('n')}, {}},
        ParseCase{"escapes", "\\e[C\\r\\n\\t\\a\\b\\\\\\{",
                  {remote(0x1B), remote('['), remote('C'), remote(13), remote(10), remote(9), remote(7), remote(8),
                   remote('\\'), remote('{')},
                  {}},
        ParseCase{"hex_bytes", "\\xE1\\x00\\xff", {remote(0xE1), remote(0), remote(0xFF)}, {}},
        ParseCase{"local_keys", "{up}{down}{left}{right}{home}{end}",
                  {local(0x4800), local(0x5000), local(0x4B00), local(0x4D00), local(0x4700), local(0x4F00)},
                  {}},
        ParseCase{"any_bios_code", "{key 0x1C0D}{key 19200}", {local(0x1C0D), local(0x4B00)}, {}},
        ParseCase{"pauses_add_up", "\\e{pause 300}{pause 200}[C", {remote(0x1B), remote('['), remote('C')},
                  {0, 500, 0}},
        ParseCase{"closing_brace_alone_is_a_byte", "}", {remote('}')}, {}},
        ParseCase{"raw_line_break_is_a_byte", "\n", {remote('\n')}, {}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Five events are left: ESC, `[`, `C`, Left and the escaped CR. The raw LF, CR LF and LF between
// them are layout, so a raw CR is dropped while a written \r still counts.
TEST(ScriptParse, FilesSkipTheirLineBreaks) {
    std::vector<ScriptEvent> events;
    std::string error;
    ASSERT_TRUE(script_parse("\\e[C\n{left}\r\n\\r\n", true, events, error)) << error;
    EXPECT_EQ(events.size(), 5u);
}

TEST(ScriptParse, RefusesTextsThatAreNoScript) {
    // Covers an unknown escape, hex digits missing or wrong, an open brace, an unknown word, a
    // number past 16 bits (0x10000 is 65536), a negative or absent number, a lone backslash at the
    // end and a capital letter in a key name. `a{pause 10}` is refused because a pause delays the
    // next input and none follows.
    const char* const bad[] = {"\\q", "\\x4", "\\xZZ", "{left", "{jump}", "{key 0x10000}", "{pause -1}",
                               "{pause}", "\\", "a{pause 10}", "{Left}"};
    for (const char* text : bad) {
        // Starts with one event in the list, so a failed parse that had already added some would
        // show: `a{pause 10}` has a good `a` before its error and would leave two.
        std::vector<ScriptEvent> events{ScriptEvent{remote('x')}};
        std::string error;
        EXPECT_FALSE(script_parse(text, false, events, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_EQ(events.size(), 1u) << text;
    }
}

TEST(ScriptLink, HandsEventsOverAsTheVirtualClockReachesThem) {
    // `b` is due 5 ms after `a`. The wait of 4 below leaves the clock one short, so link_take must
    // still return false and keep the event.
    ScriptLink link({ScriptEvent{remote('a')}, ScriptEvent{remote('b'), 5}});
    LinkEvent event{};
    ASSERT_TRUE(link.link_take(event));
    EXPECT_EQ(event.value, 'a');
    EXPECT_FALSE(link.link_take(event));
    link.link_wait(4);
    EXPECT_FALSE(link.link_take(event));
    link.link_wait(-1);  // to the next event, no further
    EXPECT_EQ(link.clock_ms, 5u);
    ASSERT_TRUE(link.link_take(event));
    EXPECT_EQ(event.value, 'b');
    link.link_wait(1);
    EXPECT_FALSE(link.link_take(event));  // a bounded wait never uses the script up
    // With no event left, the unlimited wait marks the script used up. The next link_take then
    // returns true with the end event, where after the bounded wait it returned false.
    link.link_wait(-1);
    ASSERT_TRUE(link.link_take(event));
    EXPECT_EQ(event.kind, LinkEvent::Kind::end);

    // The clock has to stop at 5 and not run on to 100. Otherwise the byte would appear to arrive
    // later than scripted, and an ESC wait measured on this clock would come out wrong.
    ScriptLink later({ScriptEvent{remote('c'), 5}});
    later.link_wait(100);  // a bounded wait ends when the next event arrives
    EXPECT_EQ(later.link_clock_ms(), 5);
    ASSERT_TRUE(later.link_take(event));
    EXPECT_EQ(event.value, 'c');
}

// ---- whole runs, in process ----------------------------------------------

struct AnswerCase {
    // The file's name in LIGHTBAR_MODULE_DIR without its .so ending.
    const char* module;
    // Script text, parsed as on the command line, where raw line breaks would count as bytes.
    const char* keys;
    // The letter as printed, which is lower case even when the hotkey was sent in upper case.
    char answer;
};

// The bool says whether the module gets the ELITE argument. That changes the lettering on the
// screen and must not change the answer, so both runs expect the same letter.
class ScriptAnswers : public testing::TestWithParam<std::tuple<AnswerCase, bool>> {};

TEST_P(ScriptAnswers, PrintsTheAnswerLetter) {
    const auto& [c, elite] = GetParam();
    ScriptRequest request;
    request.module_path = std::string(LIGHTBAR_MODULE_DIR "/") + c.module + ".so";
    if (elite) request.run.arguments = {"ELITE"};
    std::string error;
    ASSERT_TRUE(script_parse(c.keys, false, request.events, error)) << error;
    std::string out;
    EXPECT_EQ(script_run(request, out, error), FrontendExit::answered) << error;
    // The request leaves `screen` at none, so the letter and the line break must be the whole
    // output.
    EXPECT_EQ(out, std::string(1, c.answer) + "\n");
}

// Combine runs the 16 key sequences with and without ELITE, 32 runs in all. In bar-jnc the bar
// starts on J and wraps: Left goes straight to C, and three Rights come back to J. A hotkey such
// as N answers without Enter. In bar-ync, `j` and Down do nothing, so the two Rights take the bar
// from Y to C; one more move would wrap it to Y and fail the case.
INSTANTIATE_TEST_SUITE_P(
    Modules, ScriptAnswers,
    testing::Combine(testing::Values(AnswerCase{"bar-jnc", "\\r", 'j'}, AnswerCase{"bar-jnc", "\\e[C\\r", 'n'},
                                     AnswerCase{"bar-jnc", "\\e[D\\r", 'c'}, AnswerCase{"bar-jnc", "N", 'n'},
                                     AnswerCase{"bar-jnc", "{right}{right}{right}\\r", 'j'},
                                     AnswerCase{"bar-ync", "\\r", 'y'}, AnswerCase{"bar-ync", "Y", 'y'},
                                     AnswerCase{"bar-ync", "j\\e[B\\e[C\\e[C\\r", 'c'},
                                     AnswerCase{"bar-yn-no", "\\r", 'n'}, AnswerCase{"bar-yn-no", "\\e[C\\r", 'y'},
                                     AnswerCase{"bar-yn-yes", "\\r", 'y'}, AnswerCase{"bar-yn-yes", "{left}\\r", 'n'},
                                     AnswerCase{"bar-jn-nein", "\\r", 'n'}, AnswerCase{"bar-jn-nein", "J", 'j'},
                                     AnswerCase{"bar-jn-ja", "\\r", 'j'}, AnswerCase{"bar-jn-ja", "\\e[C\\r", 'n'}),
                     testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<AnswerCase, bool>>& info) {
        // gtest does not take a dash in a test name, so it becomes an underscore. The index keeps
        // cases of the same module apart: the first two are bar_jnc_0 and bar_jnc_1_elite.
        std::string name = std::get<0>(info.param).module;
        std::replace(name.begin(), name.end(), '-', '_');
        return name + "_" + std::to_string(info.index) + (std::get<1>(info.param) ? "_elite" : "");
    });

TEST(ScriptRun, UsedUpScriptEndsWithStatus3) {
    ScriptRequest request;
    request.module_path = LIGHTBAR_MODULE_DIR "/bar-jnc.so";
    request.screen = ScriptScreen::text;
    std::string error;
    // Right moves the bar to Nein and no Enter follows, so the module's next unlimited wait finds
    // nothing left to come.
    ASSERT_TRUE(script_parse("\\e[C", false, request.events, error));
    std::string out;
    EXPECT_EQ(script_run(request, out, error), FrontendExit::used_up);
    EXPECT_NE(error.find("used up"), std::string::npos) << error;
    // The three escaped bytes are the full block in UTF-8. The screen has 25 rows of 80 columns,
    // but the dump drops trailing blanks and the empty rows below, which leaves one line. No
    // answer letter follows it.
    EXPECT_EQ(out, " \xE2\x96\x88 Ja  > Nein < Cont\n");  // the screen it stopped at
}

TEST(ScriptRun, ScreenPicturesShowTheBar) {
    ScriptRequest request;
    request.module_path = LIGHTBAR_MODULE_DIR "/bar-yn-yes.so";
    // Both are 0-based, so the bar starts in the fifth column of the second row. The text dump
    // therefore opens with an empty line and then four spaces.
    request.start_column = 4;
    request.start_row = 1;
    std::string error;
    ASSERT_TRUE(script_parse("\\r", false, request.events, error));
    std::string out;
    request.screen = ScriptScreen::text;
    ASSERT_EQ(script_run(request, out, error), FrontendExit::answered) << error;
    EXPECT_EQ(out, "\n    >  Yes  <\xE2\x96\x88 No\ny\n");
    // script_run appends to `out`, so without this the next picture would follow the last one and
    // the searches could match the wrong run.
    out.clear();
    request.screen = ScriptScreen::html;
    ASSERT_EQ(script_run(request, out, error), FrontendExit::answered) << error;
    // The marker itself is escaped as &gt; in the page, and its colours are written out as RGB
    // values.
    EXPECT_NE(out.find("<span style=\"color:#5555ff;background:#000000\">&gt;</span>"), std::string::npos) << out;
    // Cells of the same colours share a span, so the two spaces and the Y come together; the span
    // closes there because `es` has another colour.
    EXPECT_NE(out.find("background:#0000aa\">  Y</span>"), std::string::npos) << out;
    // The park cell, a black full block on grey, is a black cell as the PC shows it: no glyph, no grey.
    EXPECT_NE(out.find("&lt;</span><span style=\"color:#000000;background:#000000\"> </span>"), std::string::npos)
        << out;
    // The text dump above has this full block for the same screen; the page must not.
    EXPECT_EQ(out.find("\xE2\x96\x88"), std::string::npos) << out;
    out.clear();
    request.screen = ScriptScreen::ansi;
    ASSERT_EQ(script_run(request, out, error), FrontendExit::answered) << error;
    EXPECT_EQ(out.find('\x1b'), 2u);  // row 1 is empty: CR LF, then row 2
    // Only changed attributes are sent. Before `es` just the foreground changes, to 97, as the
    // bar's background carries on; before `<` both change, to 94 on 40.
    EXPECT_NE(out.find("\x1b[97mes  \x1b[94;40m<"), std::string::npos) << out;
    // The text dump shows the PC's memory, a full block; a terminal is sent the black cell it shows.
    EXPECT_EQ(out.find("\xE2\x96\x88"), std::string::npos) << out;
    // The answer line comes after the picture in this format too, so the last two bytes are the
    // letter and the line break.
    EXPECT_EQ(out.substr(out.size() - 2), "y\n");
}

TEST(ScriptRun, TraceHasOneJsonLinePerHostCall) {
    ScriptRequest request;
    request.module_path = LIGHTBAR_MODULE_DIR "/bar-jnc.so";
    request.run.arguments = {"ELITE"};  // elite letters print bytes from 0x80 up
    const std::string path = testing::TempDir() + "board_script_trace.jsonl";
    // The test opens the trace and owns it; the run writes to it through `request.run` and leaves
    // it open.
    request.run.trace = std::fopen(path.c_str(), "w");
    ASSERT_NE(request.run.trace, nullptr);
    std::string error;
    ASSERT_TRUE(script_parse("{right}\\r", false, request.events, error));
    std::string out;
    EXPECT_EQ(script_run(request, out, error), FrontendExit::answered);
    // Has to come before the file is read back: lines may still sit in the stream's buffer until
    // it is closed.
    std::fclose(request.run.trace);

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Asserted because the checks below use fixed indexes and lines.back(), which need these lines
    // to exist.
    ASSERT_GT(lines.size(), 10u);
    for (const std::string& line : lines) {
        // rfind with position 0 matches at the start of the line or not at all, so this tests the
        // prefix.
        EXPECT_EQ(line.rfind("{\"op\":\"", 0), 0u) << line;
        EXPECT_EQ(line.back(), '}') << line;
        // Every byte of a text is escaped into printable ASCII.
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) << line;
    }
    // The first three calls are checked by position, so the order in which the module starts up is
    // fixed here as well as the arguments.
    EXPECT_EQ(lines[0], "{\"op\":\"host_put_char\",\"args\":[0]}");
    EXPECT_EQ(lines[1], "{\"op\":\"host_alloc\",\"args\":[700],\"result\":0}");
    EXPECT_EQ(lines[2], "{\"op\":\"host_copy_text\",\"args\":[0,\"@9@>@27@  J@31@a  @9@<\"],\"result\":0}");
    // Looks for a whole line anywhere in the trace. The calls in the middle are thus checked for
    // their content but not for their order or how often they occur.
    const auto has = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    // 19712 is 0x4D00, the key code of Right, which the script sends as {right}.
    EXPECT_TRUE(has("{\"op\":\"local_key_handler\",\"args\":[19712,7936],\"result\":1}"));
    EXPECT_TRUE(has("{\"op\":\"host_compare_text\",\"args\":[\"ELITE\",\"ELITE\"],\"result\":0}"));
    EXPECT_TRUE(has("{\"op\":\"host_print\",\"args\":[\"%c\"],\"result\":\"J\"}"));
    EXPECT_TRUE(has("{\"op\":\"host_print\",\"args\":[\"%c\"],\"result\":\"\\u0092\"}"));
    // 13 is the CR from the script's \r.
    EXPECT_TRUE(has("{\"op\":\"host_poll_key\",\"args\":[],\"result\":13}"));
    EXPECT_TRUE(has("{\"op\":\"host_release\",\"args\":[0]}"));
    // The last call stores the answer. 22 is 0x16, the BIOS keyboard interrupt, and AX 1280 is
    // 0x0500, its function for putting a key into the buffer. CX 12654 is 0x316E: scan code 0x31
    // and `n`, the option one Right away from J. AL is 0 in the result, which means the key was
    // stored.
    EXPECT_EQ(lines.back(),
              "{\"op\":\"pc_interrupt\",\"args\":[22,{\"ax\":1280,\"bx\":0,\"cx\":12654,\"dx\":0}],"
              "\"result\":{\"ax\":1280,\"bx\":0,\"cx\":12654,\"dx\":0}}");
}

// ---- the board program ---------------------------------------------------

struct Program {
    // The exit status, or -1 if the shell could not be started or did not exit normally; no case
    // expects -1.
    int status;
    std::string out;  // standard output and standard error together
};

// Runs `board ARGUMENTS` through the shell, standard error with standard
// output; a run still going after a minute (a server that took a command
// line it should have refused) is ended, and its status is timeout's 124.
Program board(const std::string& arguments) {
    // The arguments reach the shell unquoted, so a caller has to put single quotes around scripts
    // with backslashes or braces, and may use redirections. With -k 5, a program that outlives the
    // first signal is killed five seconds later, so the test cannot hang.
    const std::string command = "timeout -k 5 60 " + std::string(BOARD_PROGRAM) + " " + arguments + " 2>&1";
    Program result{-1, ""};
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    // Reads until the pipe is empty and closed, and appends by length, so zero bytes in the output
    // survive. Reading to the end first also keeps the program from blocking on a full pipe while
    // pclose waits for it.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Shared by two suites that read `shows` differently: BoardScriptProgram looks for it anywhere in
// the output, BoardProgramRefusal wants it to be the whole output apart from the final line break.
struct ProgramCase {
    const char* name;
    std::string arguments;
    int status;
    const char* shows;
};

class BoardScriptProgram : public testing::TestWithParam<ProgramCase> {};

TEST_P(BoardScriptProgram, ExitStatusAndOutput) {
    const Program run = board(GetParam().arguments);
    EXPECT_EQ(run.status, GetParam().status) << run.out;
    // A part is enough here, since help texts and crash messages hold more than the case is about.
    EXPECT_NE(run.out.find(GetParam().shows), std::string::npos) << run.out;
}

// A std::string and not a literal, so that the case tables can join it to their texts with +.
const std::string JNC = LIGHTBAR_MODULE_DIR "/bar-jnc.so";

// Expected statuses are 0 for an answer, 1 for none stored, 2 for a refusal, 3 for a used-up
// script and 6 for a crash. In the first case the two -k texts join into one script, Right then
// Enter, which answers n. The damaged modules are written while this table is built, which happens
// in each process of the test program whichever tests it then runs; the process id in their names
// keeps parallel processes from overwriting each other's files.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoardScriptProgram,
    testing::Values(
        ProgramCase{"answer", "script " + JNC + " -k '\\e[C' -k '\\r'", 0, "n\n"},
        ProgramCase{"answer_elite", "script " + JNC + " ELITE -k c", 0, "c\n"},
        ProgramCase{"no_keystroke", "script " + JNC + " --memory 0 -k '\\r'", 1, "without storing an answer"},
        ProgramCase{"not_a_module", "script /nonexistent.so -k '\\r'", 2, "/nonexistent.so: cannot read"},
        ProgramCase{"module_cut_short",
                    "script " +
                        module_cut_half(JNC, testing::TempDir() + "board_script_cut_" +
                                                 std::to_string(getpid()) + ".so") +
                        " -k '\\r'",
                    2,
                    "not a module: truncated"},
        // What an interrupted copy leaves: the checks before mapping pass, loading it crashes; or, where
        // another module's head places the dynamic section among bytes of this file that are none (as
        // the sanitized build's do), the checks find it broken before anything is mapped.
        ProgramCase{"module_tail_zeroed",
                    "script " +
                        module_cut_zero_tail(JNC, testing::TempDir() + "board_script_zeroed_" +
                                                      std::to_string(getpid()) + ".so") +
                        " -k '\\r'",
                    2, "not a module: it ends the process that loads it ("},
        ProgramCase{"module_head_of_another",
                    "script " +
                        module_cut_head_over(JNC, CRASH_MODULE, testing::TempDir() + "board_script_over_" +
                                                                    std::to_string(getpid()) + ".so") +
                        " -k '\\r'",
                    2, "not a module: "},
        ProgramCase{"module_crashes", "script " CRASH_MODULE " -k x", 6, "board script: the module crashed (SIGILL)\n"},
        ProgramCase{"bad_size", "script " + JNC + " --size 80 -k '\\r'", 2, "COLUMNSxROWS"},
        ProgramCase{"cursor_off_screen", "script " + JNC + " --size 40x10 --cursor 41,1 -k '\\r'", 2,
                    "COLUMN,ROW"},
        ProgramCase{"bad_escape", "script " + JNC + " -k '\\q'", 2, "unknown escape \\q"},
        ProgramCase{"used_up", "script " + JNC + " -k '\\e[C'", 3, "the script is used up"},
        // ESC, then 2^32 + 100 ms of pauses: the ESC stands alone, so "[" is no key and "C" is Cont's hotkey.
        ProgramCase{"pauses_past_32_bits",
                    "script " + JNC + " -k '\\e" + [] {
                        // 49 pauses of 86400000 make 4233600000, and 61367396 more make
                        // 4294967396, which is 2^32 + 100. Cut to 32 bits, that would be a pause
                        // of 100 ms, shorter than the ESC wait of 1000: the bytes would join to
                        // Right, and the script would end with status 3 instead of answering c.
                        std::string pauses;
                        for (int i = 0; i < 49; ++i) pauses += "{pause 86400000}";
                        return pauses + "{pause 61367396}";
                    }() + "[C'",
                    0, "c\n"},
        ProgramCase{"no_subcommand", "", 2, "Subcommands:"},
        ProgramCase{"help", "--help", 0, "script"},
        ProgramCase{"script_help", "script --help", 0, "{pause MS}"}),
    [](const testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

// Bad command lines of every subcommand: status 2 and one line that names
// the subcommand, the value and what is wrong with it.
class BoardProgramRefusal : public testing::TestWithParam<ProgramCase> {};

TEST_P(BoardProgramRefusal, SaysWhatIsWrongInOneLine) {
    const Program run = board(GetParam().arguments);
    EXPECT_EQ(run.status, GetParam().status);
    // Compares the whole output, standard error included, so a usage text or a second message
    // after the line would fail the case.
    EXPECT_EQ(run.out, std::string(GetParam().shows) + "\n");
}

// The status is 2, except that `run` with --exit-status refuses with 255, also when another option
// is the bad one and when the letters are joined with =. Several values sit just past a limit:
// 4294967296 bytes is one more than 32 bits hold, 60001 is a millisecond over the longest ESC
// wait, and 86400001ms is a millisecond over a day. In serve_every_interface_star a good address
// comes first, so one bad one is enough to refuse; the quotes keep the shell from expanding the
// star.
INSTANTIATE_TEST_SUITE_P(
    Lines, BoardProgramRefusal,
    testing::Values(
        ProgramCase{"unknown_subcommand", "frobnicate " + JNC, 2,
                    "board: frobnicate is not a subcommand; the subcommands are run, script, serve, modules, nodes, "
                    "hangup, watch"},
        ProgramCase{"run_without_module", "run", 2,
                    "board run: no module given: name one or give a module file's path, e.g. board run bar-jnc; the "
                    "modules: bar-choice, bar-jn-ja, bar-jn-nein, bar-jnc, bar-yn-no, bar-yn-yes, bar-ync"},
        ProgramCase{"script_without_module", "script -k x", 2,
                    "board script: no module given: name one or give a module file's path, e.g. board script "
                    "bar-jnc; the modules: bar-choice, bar-jn-ja, bar-jn-nein, bar-jnc, bar-yn-no, bar-yn-yes, "
                    "bar-ync"},
        ProgramCase{"run_memory_not_a_number", "run --memory x " + JNC, 2,
                    "board run: --memory: \"x\" is not a number of bytes from 0 to 4294967295"},
        ProgramCase{"run_memory_too_large", "run --memory 4294967296 " + JNC, 2,
                    "board run: --memory: \"4294967296\" is not a number of bytes from 0 to 4294967295"},
        ProgramCase{"run_unknown_charset", "run --charset latin1 " + JNC, 2,
                    "board run: --charset: \"latin1\" is not one of utf8, cp437, ascii"},
        ProgramCase{"run_unknown_option", "run --frob " + JNC, 2,
                    "board run: --frob is not an option of board run (board run --help lists them)"},
        ProgramCase{"run_esc_wait_too_long", "run --esc-wait 60001 " + JNC, 2,
                    "board run: --esc-wait: \"60001\" is longer than 60000 milliseconds"},
        ProgramCase{"run_esc_wait_in_days", "run --esc-wait 1d " + JNC, 2,
                    "board run: --esc-wait: \"1d\" is not a time: a whole number of milliseconds, or one with ms, "
                    "s, m or h, e.g. 300, 2s"},
        ProgramCase{"run_timeout_not_a_time", "run --timeout soon " + JNC, 2,
                    "board run: --timeout: \"soon\" is not a time: a whole number of seconds, or one with ms, s, "
                    "m or h, e.g. 90, 5m, 1h"},
        ProgramCase{"run_timeout_of_nothing", "run --timeout 0ms " + JNC, 2, "board run: --timeout: 0 is no time to wait"},
        ProgramCase{"run_timeout_answer_alone", "run --timeout-answer n " + JNC, 2,
                    "board run: --timeout-answer requires --timeout"},
        ProgramCase{"run_timeout_answer_of_two", "run --timeout 5 --timeout-answer no " + JNC, 2,
                    "board run: --timeout-answer: \"no\" is not one letter"},
        ProgramCase{"run_print_alone", "run --print " + JNC, 2, "board run: --print requires --exit-status"},
        ProgramCase{"run_exit_status_of_an_option", "run --exit-status --print " + JNC, 255,
                    "board run: --exit-status: \"--print\" is not 1 to 254 letters"},
        ProgramCase{"run_bad_option_with_exit_status", "run --exit-status yn --memory x " + JNC, 255,
                    "board run: --memory: \"x\" is not a number of bytes from 0 to 4294967295"},
        ProgramCase{"run_bad_option_with_exit_status_joined", "run --exit-status=yn --memory x " + JNC, 255,
                    "board run: --memory: \"x\" is not a number of bytes from 0 to 4294967295"},
        ProgramCase{"script_bad_size", "script " + JNC + " --size 80 -k x", 2,
                    "board script: --size: \"80\" is not COLUMNSxROWS, each 1 to 255, as in 80x25"},
        ProgramCase{"script_cursor_off_screen", "script " + JNC + " --size 40x10 --cursor 41,1 -k x", 2,
                    "board script: --cursor: \"41,1\" is off the 40x10 screen; COLUMN,ROW are 1-based, as in 1,25"},
        ProgramCase{"script_unknown_screen", "script " + JNC + " --screen pdf -k x", 2,
                    "board script: --screen: \"pdf\" is not one of text, ansi, html"},
        ProgramCase{"script_esc_wait_not_a_number", "script " + JNC + " --esc-wait soon -k x", 2,
                    "board script: --esc-wait: \"soon\" is not a time: a whole number of milliseconds, or one with "
                    "ms, s, m or h, e.g. 300, 2s"},
        ProgramCase{"script_keys_and_file", "script " + JNC + " -k x -f keys.txt", 2,
                    "board script: --keys excludes --file"},
        ProgramCase{"script_watchdog_not_a_number", "script " + JNC + " --watchdog soon -k x", 2,
                    "board script: --watchdog: \"soon\" is not a time: a whole number of seconds, or one with ms, "
                    "s, m or h, e.g. 90, 5m, 1h"},
        ProgramCase{"script_watchdog_in_part_seconds", "script " + JNC + " --watchdog 1500ms -k x", 2,
                    "board script: --watchdog: \"1500ms\" is not a whole number of seconds"},
        ProgramCase{"script_trace_unwritable", "script " + JNC + " --trace /nonexistent/calls.jsonl -k x", 2,
                    "board script: --trace: /nonexistent/calls.jsonl: cannot be written: No such file or directory"},
        ProgramCase{"serve_no_nodes", "serve " + JNC + " --nodes 0", 2,
                    "board serve: --nodes: \"0\" is not a number of callers from 1 to 10000"},
        ProgramCase{"serve_unknown_charset", "serve " + JNC + " --charset ebcdic", 2,
                    "board serve: --charset: \"ebcdic\" is not one of utf8, cp437, ascii"},
        ProgramCase{"serve_idle_timeout_too_long", "serve " + JNC + " --idle-timeout 25h", 2,
                    "board serve: --idle-timeout: \"25h\" is longer than 86400 seconds"},
        // A limit is a day at most: from 24.8 days on, its milliseconds would wrap their 32 bits.
        ProgramCase{"serve_limit_of_thirty_days", "serve " + JNC + " --limit stop-grace=720h", 2,
                    "board serve: --limit: \"stop-grace=720h\" is not NAME=TIME with a time from 1ms to 24h"},
        ProgramCase{"serve_limit_a_millisecond_past_a_day", "serve " + JNC + " --limit web-silence=86400001ms", 2,
                    "board serve: --limit: \"web-silence=86400001ms\" is not NAME=TIME with a time from 1ms to 24h"},
        ProgramCase{"serve_limit_without_a_unit", "serve " + JNC + " --limit unread=500", 2,
                    "board serve: --limit: \"unread=500\" has no unit; write unread=500ms or unread=500s"},
        ProgramCase{"serve_flag_with_a_value", "serve " + JNC + " --repeat=maybe", 2,
                    "board serve: --repeat: \"maybe\" is not a value --repeat takes"},
        ProgramCase{"serve_every_interface_unsaid", "serve " + JNC + " --listen 0:2323", 2,
                    "board serve: --listen: \"0:2323\" would listen on every interface without saying so "
                    "(0.0.0.0:PORT or [::]:PORT listen on every interface)"},
        ProgramCase{"serve_every_interface_star", "serve " + JNC + " --listen 127.0.0.1:0 --listen '*:2323'", 2,
                    "board serve: --listen: \"*:2323\" would listen on every interface without saying so "
                    "(0.0.0.0:PORT or [::]:PORT listen on every interface)"},
        ProgramCase{"serve_unknown_log_format", "serve " + JNC + " --log-format xml", 2,
                    "board serve: --log-format: \"xml\" is not one of text, json"},
        ProgramCase{"serve_watchdog_not_a_number", "serve " + JNC + " --watchdog soon", 2,
                    "board serve: --watchdog: \"soon\" is not a time: a whole number of seconds, or one with ms, "
                    "s, m or h, e.g. 90, 5m, 1h"},
        ProgramCase{"serve_watchdog_too_long", "serve " + JNC + " --watchdog 25h", 2,
                    "board serve: --watchdog: \"25h\" is longer than 86400 seconds"},
        ProgramCase{"serve_ssh_not_an_address", "serve " + JNC + " --ssh 2222", 2,
                    "board serve: --ssh: \"2222\" is not ADDRESS:PORT, e.g. --ssh 127.0.0.1:2222"},
        ProgramCase{"serve_web_without_a_port", "serve " + JNC + " --web 127.0.0.1:web", 2,
                    "board serve: --web: \"127.0.0.1:web\" has no port number from 0 to 65535, e.g. --web "
                    "127.0.0.1:8080"},
        ProgramCase{"serve_listen_not_an_address", "serve " + JNC + " --listen localhost", 2,
                    "board serve: --listen: \"localhost\" is not ADDRESS:PORT, e.g. --listen 127.0.0.1:2323"},
        ProgramCase{"serve_web_every_interface_unsaid", "serve " + JNC + " --web 0:0", 2,
                    "board serve: --web: \"0:0\" would listen on every interface without saying so "
                    "(0.0.0.0:PORT or [::]:PORT listen on every interface)"}),
    [](const testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

TEST(BoardProgram, EveryFrontEndTakesTheEscWait) {
    // A local terminal writes a cursor key at once; remote callers' bytes may come apart.
    const std::pair<const char*, const char*> defaults[] = {
        {"run", "--esc-wait MS=50 "}, {"script", "--esc-wait MS=1000 "}, {"serve", "--esc-wait MS=1000 "}};
    // The space that ends each option text matters: without it, MS=50 would also match a default
    // of 500.
    for (const auto& [command, option] : defaults) {
        const Program help = board(std::string(command) + " --help");
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find(option), std::string::npos) << command << help.out;
    }
    // A shorter wait than the pause: ESC alone, then "[" and "C", the hotkey of option 3.
    EXPECT_EQ(board("script " + JNC + " -k '\\e{pause 400}[C\\r'").out, "n\n");
    // At 300 ms the wait is over before the pause of 400 ends, so the bytes no longer form Right.
    // `C` then answers by itself, which is why this script needs no \r.
    EXPECT_EQ(board("script " + JNC + " --esc-wait 300 -k '\\e{pause 400}[C'").out, "c\n");
    // A number with ms must mean the same as the bare number above.
    EXPECT_EQ(board("script " + JNC + " --esc-wait 300ms -k '\\e{pause 400}[C'").out, "c\n");
    // 1s is 1000 ms and outlasts the pause, so ESC, `[` and `C` join to Right again and Enter
    // answers n. Read as 1 ms, it would give c.
    EXPECT_EQ(board("script " + JNC + " --esc-wait 1s -k '\\e{pause 400}[C\\r'").out, "n\n");
}

TEST(BoardProgram, VersionAndTheOptionsEveryFrontEndShares) {
    const Program version = board("--version");
    EXPECT_EQ(version.status, 0);
    // An exact match, so nothing else may be printed on either stream.
    EXPECT_EQ(version.out, "board " LIGHTBAR_VERSION "\n");
    // One name for the question before the bar, the other kept as an alias.
    for (const char* command : {"run", "serve"}) {
        const std::string help = board(std::string(command) + " --help").out;
        EXPECT_NE(help.find("--prompt,--question"), std::string::npos) << command << help;
    }
    // Every front end takes the ASCII look-alikes: nothing above 0x7F, even in elite lettering.
    const Program ascii = board("script " + JNC + " ELITE --charset ascii --screen ansi -k '\\r'");
    EXPECT_EQ(ascii.status, 0) << ascii.out;
    // Makes sure a picture was printed at all: the byte check below would pass on empty output.
    EXPECT_NE(ascii.out.find("J"), std::string::npos) << ascii.out;
    // The cast is needed where char is signed: a byte such as 0x92 would be negative there and
    // pass as less than 0x80.
    for (char byte : ascii.out) EXPECT_LT(static_cast<unsigned char>(byte), 0x80u) << ascii.out;
    EXPECT_NE(board("serve --help").out.find("ascii"), std::string::npos);
}

TEST(BoardScriptProgram, ReadsItsInputFromAFile) {
    const std::string path = testing::TempDir() + "board_script_keys.txt";
    // The unnamed stream is closed at the end of this statement, so the keys are on disk before
    // the program reads them. They are Right, Right and Enter, one to a line, which takes the bar
    // from J to C; the line breaks must send nothing.
    std::ofstream(path) << "\\e[C\n\\e[C\n\\r\n";
    EXPECT_EQ(board("script " + JNC + " --file " + path).out, "c\n");
    // A file that cannot be read is a refusal, not an empty script, which would give 3.
    EXPECT_EQ(board("script " + JNC + " --file /nonexistent/keys").status, 2);
    // With `-` the script comes from standard input, which the shell fills from the same file, so
    // the answer must be the same.
    EXPECT_EQ(board("script " + JNC + " --file - < " + path).out, "c\n");
}

TEST(BoardScriptProgram, HelpExplainsEveryOption) {
    const std::string help = board("script --help").out;
    // Names are only searched for in the text: removing or renaming one of these fails the test,
    // while a new option has to be added to this list to be covered.
    for (const char* option : {"--keys", "--file", "--cursor", "--size", "--memory", "--screen", "--charset",
                               "--trace", "--watchdog", "--confine", "Examples"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

}  // namespace

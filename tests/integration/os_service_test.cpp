// The operating-system facts: the version text from lsb_release or the
// release files, the locale from the environment, and the page script.
#include "integration/os_service.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "service_fixture.h"
#include "support/temp_folder.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::PageAnswer;
using testing::ServiceFixture;

// A folder of the case's own, with the files it writes there.
class TempDir : public TempFolder {
public:
    TempDir() : TempFolder("os") {}

    // Missing parent folders are made first, so a nested name such as "root/etc/os-release" works.
    // A script that the code under test has to start needs `executable`, which gives it mode 0755.
    void write(const std::string& relative, const std::string& text, bool executable = false) const {
        const auto file = path() / relative;
        fs::create_directories(file.parent_path());
        // The unnamed stream is closed at the end of this statement, so the text is on file before
        // chmod runs and before anything starts the script. Linux refuses to run a file that is
        // still open for writing.
        std::ofstream(file, std::ios::binary) << text;
        if (executable) chmod(file.c_str(), 0755);
    }
};

// A stand-in for lsb_release that prints `output`.
std::string fakeLsbRelease(const std::string& output) {
    // Quoting END keeps the shell from expanding dollar signs, backticks or backslashes in
    // `output`. `output` has to be empty or end in a newline; otherwise the closing END would join
    // its last line and the here-document would not stop there.
    return "#!/bin/sh\ncat <<'END'\n" + output + "END\n";
}

TEST(OsVersion, VersionForm) {
    // One to three dot-separated runs of digits are padded to three and lose leading zeros:
    // "22.04" splits into 22 and 04, 04 becomes 4, the missing part becomes 0, giving "22.4.0". A
    // fourth part, an empty part, a sign or a letter leaves the text as it is. The twenty-digit
    // case is larger than a 64-bit integer can hold, so the parts cannot simply be parsed as
    // numbers.
    const std::pair<const char*, const char*> cases[] = {
        {"22.04", "22.4.0"},   {"12", "12.0.0"},     {"3.18.4", "3.18.4"},   {" 7.9.2009\n", "7.9.2009"},
        {"00.01", "0.1.0"},    {"0", "0.0.0"},       {"", "Unknown"},        {"  \n", "Unknown"},
        {"1.2.3.4", "1.2.3.4"}, {"n/a", "n/a"},      {"22.04-beta", "22.04-beta"}, {"1..2", "1..2"},
        {"-1", "-1"},          {"+1", "+1"},         {"99999999999999999999", "99999999999999999999.0.0"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(versionForm(text), expected);
    }
}

TEST(OsVersion, FromLsbReleaseOutput) {
    // The value is the first word after "Release:", so trailing words are dropped. Lower-case
    // "rolling" alone becomes "Rolling Release"; "Rolling" stays. A dot at either end gives
    // "Unknown", while "n/a" passes through.
    const std::pair<const char*, const char*> cases[] = {
        {"Distributor ID:\tUbuntu\nDescription:\tUbuntu 22.04.3 LTS\nRelease:\t22.04\nCodename:\tjammy\n", "22.4.0"},
        {"Distributor ID:\tArch\nRelease:\trolling\n", "Rolling Release"},
        {"Distributor ID:\tDebian\nRelease:\t12\n", "12.0.0"},
        {"Distributor ID:\tSomething\nDescription:\tno release line\n", "Unknown"},
        {"", "Unknown"},
        {"Release:\n", "Unknown"},
        {"Release:\t.5\n", "Unknown"},
        {"Release:\t5.\n", "Unknown"},
        {"Release:\tn/a\n", "n/a"},
        {"Release:   1.2.3.4   trailing words\n", "1.2.3.4"},
        {"Release:\tRolling\n", "Rolling"},
    };
    for (const auto& [output, expected] : cases) {
        SCOPED_TRACE(output);
        EXPECT_EQ(versionFromLsbRelease(output), expected);
    }
}

TEST(OsVersion, FromReleaseFiles) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        const char* expected;
    };
    // An os-release file counts only when its ID is a known one; otherwise the other release files
    // are tried, so "madeup" with VERSION_ID=4 gives 9.2.0 from the redhat file and not 4.0.0.
    // Spaces are stripped outside and inside the quotes: `  " 38 "  ` becomes 38, then 38.0.0.
    // With both files present, mariner's 1.0 wins over centos's 8.
    const Case cases[] = {
        {"debian os-release", {{"etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n"}},
         "12.0.0"},
        {"ubuntu os-release", {{"etc/os-release", "ID=ubuntu\nVERSION_ID=\"22.04\"\n"}}, "22.4.0"},
        {"quoted id, padded version", {{"etc/os-release", "ID=\"fedora\"\nVERSION_ID=  \" 38 \"  \n"}}, "38.0.0"},
        {"known id without a version", {{"etc/os-release", "ID=arch\nBUILD_ID=rolling\n"}}, "Unknown"},
        {"VERSION_ID is not VERSION", {{"etc/os-release", "ID=debian\nVERSION=\"12 (bookworm)\"\n"}}, "Unknown"},
        {"unknown id and nothing else", {{"etc/os-release", "ID=madeup\nVERSION_ID=4\n"}}, "Unknown"},
        {"unknown id, then a redhat file",
         {{"etc/os-release", "ID=madeup\nVERSION_ID=4\n"},
          {"etc/redhat-release", "Red Hat Enterprise Linux release 9.2 (Plow)\n"}},
         "9.2.0"},
        {"centos", {{"etc/centos-release", "CentOS Linux release 7.9.2009 (Core)\n"}}, "7.9.2009"},
        {"fedora", {{"etc/fedora-release", "Fedora release 38 (Thirty Eight)\n"}}, "38.0.0"},
        {"alpine", {{"etc/alpine-release", "3.18.4\n"}}, "3.18.4"},
        {"mariner", {{"etc/mariner-release", "CBL-Mariner 2.0.20230126\nDISTRIB_CODENAME=Mariner\n"}},
         "2.0.20230126"},
        {"a release file that names no known distribution", {{"etc/fedora-release", "Something release 3\n"}},
         "Unknown"},
        {"mariner before centos",
         {{"etc/mariner-release", "CBL-Mariner 1.0\n"}, {"etc/centos-release", "CentOS release 8\n"}}, "1.0.0"},
        {"no files", {}, "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new folder, so a release file written for one case cannot answer for
        // the next.
        TempDir root;
        for (const auto& [path, text] : c.files) root.write(path, text);
        EXPECT_EQ(versionFromReleaseFiles(root.path().string()), c.expected);
    }
}

TEST(OsVersion, LookUpRunsLsbReleaseFirstAndFallsBackToTheFiles) {
    struct Case {
        const char* name;
        std::optional<std::string> lsbRelease;  // none: no such program
        const char* expected;
    };
    // The files of every case say 24.10, so "24.10.0" shows that they were read and another answer
    // shows that they were not. A program that ran but printed no Release line therefore has to
    // give "Unknown".
    const Case cases[] = {
        {"22.04", fakeLsbRelease("Distributor ID:\tUbuntu\nRelease:\t22.04\nCodename:\tjammy\n"), "22.4.0"},
        {"rolling", fakeLsbRelease("Distributor ID:\tArch\nRelease:\trolling\n"), "Rolling Release"},
        {"no Release line", fakeLsbRelease("Distributor ID:\tX\n"), "Unknown"},
        // It started; its exit status and standard error do not matter, and the
        // files are not read.
        {"failing", std::string("#!/bin/sh\necho 'Release: 9' ; echo oops >&2; exit 3\n"), "9.0.0"},
        {"absent: the os-release file", std::nullopt, "24.10.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("root/etc/os-release", "ID=ubuntu\nVERSION_ID=\"24.10\"\n");
        // In the absent case nothing is written, so the path set below names no file and starting
        // it fails.
        if (c.lsbRelease) dir.write("bin/lsb_release", *c.lsbRelease, true);
        OsVersionSources sources;
        sources.lsbRelease = (dir.path() / "bin/lsb_release").string();
        sources.root = (dir.path() / "root").string();
        EXPECT_EQ(lookUpOsVersion(sources), c.expected);
    }
}

TEST(OsVersion, LsbReleaseIsFoundThroughPath) {
    TempDir dir;
    dir.write("bin/lsb_release", fakeLsbRelease("Release:\t22.04\n"), true);
    const char* old = std::getenv("PATH");
    // The text is copied because the pointer from getenv may no longer be valid after setenv
    // changes the variable.
    const std::string saved = old ? old : "";
    // The folder goes in front so that its script is found before an installed lsb_release. The
    // old PATH stays behind it because the script itself needs `cat`.
    setenv("PATH", ((dir.path() / "bin").string() + ":" + saved).c_str(), 1);
    OsVersionSources sources;  // "lsb_release", as the program runs it
    // This root holds no release files, so a fallback would give "Unknown" and 22.4.0 can only
    // come from the script.
    sources.root = dir.path().string();
    const auto version = lookUpOsVersion(sources);
    // PATH belongs to the whole process, so it is put back before later tests run.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(version, "22.4.0");
}

TEST(OsVersion, AHangingLsbReleaseIsCutOffAtTheLimit) {
    TempDir dir;
    // Prints its release and then hangs holding its output open.
    dir.write("lsb_release", "#!/bin/sh\necho 'Release: 5'\nexec sleep 60\n", true);
    OsVersionSources sources;
    sources.lsbRelease = (dir.path() / "lsb_release").string();
    sources.root = dir.path().string();
    // Long enough for the script to start and print on a busy machine.
    sources.limit = std::chrono::seconds(5);
    const auto start = std::chrono::steady_clock::now();
    // What was printed before the cut-off still counts: "Release: 5" becomes 5.0.0. The folder has
    // no release files, so discarding the output would show up as "Unknown".
    EXPECT_EQ(lookUpOsVersion(sources), "5.0.0");
    // Thirty seconds lies between the limit of 5 and the script's sleep of 60, which leaves room
    // for a slow machine yet still catches a lookup that waits for the script to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(OsVersion, TheLookupRunsOffTheCallingThreadAndSaysWhenItHasEnded) {
    TempDir dir;
    // Ends only once the caller has its future back: a lookup on the calling
    // thread would wait here until the limit and fall back to the release
    // files of an empty root.
    const auto gate = dir.path() / "may-end";
    // The script polls until the gate file exists and only then prints its release, so the test
    // decides when the lookup can finish.
    dir.write("lsb_release",
              "#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\necho 'Release: 7'\n", true);
    OsVersionSources sources;
    sources.lsbRelease = (dir.path() / "lsb_release").string();
    sources.root = dir.path().string();
    sources.limit = std::chrono::seconds(60);

    // `whenDone` reads the future the call returns, so it waits until the
    // test has it; by then the answer must already be in.
    std::promise<std::shared_future<std::string>> handedOver;
    std::promise<bool> answerWasIn;
    // A shared future can be copied and read from a const lambda, which a plain future cannot.
    // `answerWasIn` is captured by reference, so the test must not return before this callback has
    // used it.
    auto version = startOsVersionLookup(sources, [future = handedOver.get_future().share(), &answerWasIn] {
        // Waiting zero seconds only asks whether the result is there; a longer wait would hide a
        // callback that runs before the answer is set.
        answerWasIn.set_value(future.get().wait_for(std::chrono::seconds(0)) == std::future_status::ready);
    });
    handedOver.set_value(version);
    // Creating the file lets the script leave its loop. It must come after startOsVersionLookup
    // has returned, or the test would no longer show that the call does not wait for the script.
    std::ofstream(gate).put('\n');
    EXPECT_EQ(version.get(), "7.0.0");
    // This blocks until the callback has reported, which also keeps the captured promise alive
    // until its value is set.
    EXPECT_TRUE(answerWasIn.get_future().get());
}

TEST(OsLocale, FromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Env env;
        std::optional<std::string> expected;
    };
    // The order is LANGUAGE, LC_ALL, LC_MESSAGES, LANG, and an empty or invalid value passes the
    // turn on. LANGUAGE is a colon-separated list whose first non-empty entry is taken, so
    // ":pt_BR" gives pt-BR. The part from "." or "@" is cut and underscores become hyphens:
    // zh_Hant_TW.UTF-8 turns into zh-Hant-TW.
    const Case cases[] = {
        {"LANG only", {{"LANG", "en_GB.UTF-8"}}, "en-GB"},
        {"LANGUAGE list first", {{"LANGUAGE", "fr_CA:fr"}, {"LANG", "en_GB.UTF-8"}}, "fr-CA"},
        {"empty LANGUAGE is not set", {{"LANGUAGE", ""}, {"LANG", "de_DE.UTF-8"}}, "de-DE"},
        {"empty first entry of LANGUAGE", {{"LANGUAGE", ":pt_BR"}, {"LANG", "de_DE.UTF-8"}}, "pt-BR"},
        {"LC_ALL before LC_MESSAGES", {{"LC_ALL", "es_ES.UTF-8"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "en_US"}},
         "es-ES"},
        {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "it_IT"}, {"LANG", "en_US"}}, "it-IT"},
        {"empty LC_ALL is not set", {{"LC_ALL", ""}, {"LANG", "nl_NL.UTF-8"}}, "nl-NL"},
        {"modifier", {{"LANG", "sr_RS@latin"}}, "sr-RS"},
        {"C stays C", {{"LANG", "C"}}, "C"},
        {"C.UTF-8", {{"LANG", "C.UTF-8"}}, "C"},
        {"no candidate", {}, std::nullopt},
        {"all empty", {{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}}, std::nullopt},
        {"invalid UTF-8 counts as not set", {{"LC_ALL", "\xff\xfe"}, {"LANG", "ja_JP.UTF-8"}}, "ja-JP"},
        {"only invalid UTF-8", {{"LANG", "en\xc3"}}, std::nullopt},
        {"several underscores", {{"LANG", "zh_Hant_TW.UTF-8"}}, "zh-Hant-TW"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The variables come from the case's map, so the real environment neither affects the
        // result nor is changed. An absent name gives nullopt, which keeps it distinct from one
        // set to an empty string.
        const auto locale = preferredLocale([&c](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(locale, c.expected);
    }
}

// Runs the page script in a JavaScript engine whose global object stands in
// for the page's window, then evaluates `probe` there.
std::string evaluateAfterScript(const std::string& script, const std::string& probe) {
    // Every call makes a new context. The script defines a property that can be neither rewritten
    // nor deleted, so a shared one would carry it over into the next probe.
    JSCContext* context = jsc_context_new();
    // A bare engine has no `window`, so the name is bound to the global object before the script
    // runs. The evaluation returns a value the caller owns, hence the unref even though the result
    // is not used.
    g_object_unref(jsc_context_evaluate(context, "var window = globalThis;", -1));
    g_object_unref(jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size())));
    std::string result;
    // If the script itself threw, the probe is skipped and the message becomes the result, so the
    // failed comparison shows the cause.
    if (JSCException* exception = jsc_context_get_exception(context)) {
        result = std::string("exception: ") + jsc_exception_get_message(exception);
    } else {
        JSCValue* value = jsc_context_evaluate(context, probe.c_str(), -1);
        char* text = jsc_value_to_string(value);
        result = text ? text : "";
        g_free(text);
        g_object_unref(value);
        if (JSCException* exception = jsc_context_get_exception(context))
            result = std::string("exception: ") + jsc_exception_get_message(exception);
    }
    // The exception message belongs to the context, but `result` already holds its own copy, so
    // the context can be released here.
    g_object_unref(context);
    return result;
}

TEST(OsFactsScript, DefinesAReadOnlyHiddenObjectWithTheFacts) {
    const auto script = osFactsScript("22.4.0");
    // The array passed to JSON.stringify limits the descriptor to three attributes and fixes their
    // order. The write is probed in strict mode because elsewhere assigning to a read-only
    // property fails silently; the delete is probed outside it, where it returns false instead of
    // throwing.
    const std::pair<const char*, const char*> cases[] = {
        {"JSON.stringify(__LUMEN_OS_PLUGIN_INTERNALS__)",
         R"({"eol":"\n","os_type":"linux","platform":"linux","family":"unix","version":"22.4.0","arch":"x86_64",)"
         R"("exe_extension":""})"},
        {"JSON.stringify(Object.getOwnPropertyDescriptor(window, '__LUMEN_OS_PLUGIN_INTERNALS__'), "
         "['writable', 'enumerable', 'configurable'])",
         R"({"writable":false,"enumerable":false,"configurable":false})"},
        {"Object.keys(window).includes('__LUMEN_OS_PLUGIN_INTERNALS__')", "false"},
        {"'use strict'; try { window.__LUMEN_OS_PLUGIN_INTERNALS__ = 1; 'written' } catch (e) { e.name }",
         "TypeError"},
        {"delete window.__LUMEN_OS_PLUGIN_INTERNALS__", "false"},
        {"__LUMEN_OS_PLUGIN_INTERNALS__.eol === '\\n'", "true"},
    };
    for (const auto& [probe, expected] : cases) {
        SCOPED_TRACE(probe);
        EXPECT_EQ(evaluateAfterScript(script, probe), expected);
    }
    // The values are written as JSON.parse of a single-quoted JSON text.
    EXPECT_NE(script.find(R"(version: JSON.parse('"22.4.0"'))"), std::string::npos) << script;
    // The script holds two backslashes before the n: the JavaScript literal reduces them to one,
    // and JSON.parse then turns \n into a line feed. With a single backslash JSON.parse would meet
    // a raw line feed inside a string and throw.
    EXPECT_NE(script.find(R"(eol: JSON.parse('"\\n"'))"), std::string::npos) << script;
}

TEST(OsFactsScript, AnyVersionTextArrivesUnchanged) {
    // lsb_release output is outside text: nothing in it may end the literal.
    const std::pair<std::string, std::string> cases[] = {
        {"Rolling Release", "Rolling Release"},
        {"it's", "it's"},
        {"back\\slash", "back\\slash"},
        {"quote\"d", "quote\"d"},
        {"');throw 1;('", "');throw 1;('"},
        {"line\nbreak", "line\nbreak"},
        {"</script><b>", "</script><b>"},
        {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
    };
    for (const auto& [version, expected] : cases) {
        SCOPED_TRACE(version);
        // A version that ended the literal early would make the script fail or throw, and the
        // result would then start with "exception: ". The one text that does change is invalid
        // UTF-8: the byte ff arrives as the replacement character, ef bf bd.
        EXPECT_EQ(evaluateAfterScript(osFactsScript(version), "__LUMEN_OS_PLUGIN_INTERNALS__.version"), expected);
    }
}

TEST(OsService, LocaleCommandAndNoFactCommands) {
    ServiceFixture f;
    std::promise<std::string> version;
    // The promise is fulfilled before the service is built, so the version is ready without
    // running a lookup.
    version.set_value("12.0.0");
    auto os = f.add(std::make_shared<OsService>(version.get_future().share()));

    const char* saved[4];
    const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::string savedText[4];
    for (int i = 0; i < 4; ++i) {
        saved[i] = std::getenv(names[i]);
        // The text is copied before the variable is removed; afterwards `saved` only tells whether
        // it was set, so an empty value is restored as empty.
        if (saved[i]) savedText[i] = saved[i];
        // All four are cleared because a LANGUAGE or LC_ALL from the machine would take precedence
        // over the LANG set below.
        unsetenv(names[i]);
    }
    setenv("LANG", "en_GB.UTF-8", 1);
    EXPECT_EQ(f.invoke(*os, "locale"), PageAnswer::of("en-GB"));
    // The same service answers differently after this change, so the command has to read the
    // environment on each call and not keep the first result.
    setenv("LANGUAGE", "fr_CA:fr", 1);
    EXPECT_EQ(f.invoke(*os, "locale"), PageAnswer::of("fr-CA"));
    unsetenv("LANGUAGE");
    unsetenv("LANG");
    EXPECT_EQ(f.invoke(*os, "locale"), PageAnswer::of(nullptr));
    for (int i = 0; i < 4; ++i)
        if (saved[i]) setenv(names[i], savedText[i].c_str(), 1);

    // The page reads these from the facts object; as commands they are not found.
    for (const char* fact : {"arch", "exe_extension", "family", "os_type", "platform", "version"}) {
        SCOPED_TRACE(fact);
        EXPECT_EQ(os->command(fact), nullptr);
    }
    // This shows that `command` does find a registered name, so the null results above mean the
    // facts are absent.
    EXPECT_NE(os->command("locale"), nullptr);
    EXPECT_NE(os->pageScript().find(R"(version: JSON.parse('"12.0.0"'))"), std::string::npos);
}

}  // namespace
}  // namespace kivo

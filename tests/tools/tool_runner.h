// Runs the kavu executable as a user would, from a scratch directory of its
// own, and captures its exit status, stdout and stderr.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavu_test {

struct Result {
    int status = -1;  // exit status; 128 + signal when killed by a signal
    std::string out, err;
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
};

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Quotes one argument for /bin/sh.
inline std::string sh_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A fresh directory per test (tests run in parallel), removed afterwards.
class ToolTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char &c : name)
            if (c == '/') c = '_';
        dir = (std::filesystem::temp_directory_path() /
               ("kavu_tool_" + name + "_" + std::to_string(getpid())))
                  .string();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // args: already split arguments; stdin_text fed on standard input.
    Result run(const std::vector<std::string> &args, const std::string &stdin_text = "") const {
        std::string cmd = sh_quote(KAVU_TOOL);
        for (const auto &a : args) cmd += " " + sh_quote(a);
        spit(path(".stdin"), stdin_text);
        cmd += " <" + sh_quote(path(".stdin")) + " >" + sh_quote(path(".stdout")) + " 2>" +
               sh_quote(path(".stderr"));
        int raw = std::system(cmd.c_str());
        Result r;
        if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
        r.out = slurp(path(".stdout"));
        r.err = slurp(path(".stderr"));
        return r;
    }
};

// A failure as the command promises it: a non-zero status that is not a
// crash, and exactly one line on stderr that names the command.
inline ::testing::AssertionResult FailsCleanly(const Result &r) {
    if (r.status == 0) return ::testing::AssertionFailure() << "exit status 0";
    if (r.status != 1 && r.status != 2)
        return ::testing::AssertionFailure() << "exit status " << r.status << " (crash?) stderr: " << r.err;
    size_t newlines = 0;
    for (char c : r.err) newlines += c == '\n';
    if (newlines != 1 || r.err.back() != '\n')
        return ::testing::AssertionFailure() << "stderr is not one line: [" << r.err << "]";
    if (r.err.rfind("kavu", 0) != 0) return ::testing::AssertionFailure() << "stderr: " << r.err;
    return ::testing::AssertionSuccess();
}

}  // namespace kavu_test

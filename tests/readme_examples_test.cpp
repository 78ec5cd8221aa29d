// The examples of README.md, run as written: every fenced block whose lines
// begin with "$ " is a shell session, run in one scratch directory in the
// order of the file, and what each command prints must be the lines below
// it. Only the time and speed lines of a report vary from run to run; of
// those, the beginning is compared.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codec_harness.h"

namespace vozidu::test {
namespace {

namespace fs = std::filesystem;

struct Step {
    std::string command;
    std::vector<std::string> output;
};

// The shell sessions of a Markdown text: fenced blocks without a language
// whose first line is a command.
std::vector<std::vector<Step>> sessions_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::vector<Step>> sessions;
    std::vector<std::string> block;
    bool inside = false;  // within a fenced block
    bool plain = false;   // one without a language
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            if (inside && plain && !block.empty() && block[0].rfind("$ ", 0) == 0) {
                std::vector<Step> steps;
                for (const std::string& l : block) {
                    if (l.rfind("$ ", 0) == 0) {
                        steps.push_back(Step{l.substr(2), {}});
                    } else {
                        steps.back().output.push_back(l);
                    }
                }
                sessions.push_back(steps);
            }
            plain = !inside && line == "```";
            inside = !inside;
            block.clear();
        } else if (inside) {
            block.push_back(line);
        }
    }
    return sessions;
}

bool line_matches(const std::string& want, const std::string& got) {
    for (const char* varying : {"Time : ", "Speed: "}) {
        if (want.rfind(varying, 0) == 0) return got.rfind(varying, 0) == 0;
    }
    return want == got;
}

TEST(ReadmeExamples, EveryCommandPrintsWhatTheReadmeShows) {
    const auto sessions = sessions_of(std::string(VOZIDU_TEST_SOURCE_DIR) + "/../README.md");
    ASSERT_GE(sessions.size(), 2u);
    TempDir dir;
    fs::create_directory(dir.file("build"));
    fs::create_symlink(VOZIDU_PROGRAM, dir.file("build/vozidu"));
    const std::string marker = "@@ end of a command @@";
    for (const std::vector<Step>& session : sessions) {
        // One shell for the session, so that $? and the files carry over;
        // after each command a marker line, and its status kept for the next.
        std::string script;
        for (const Step& step : session) {
            script += step.command + "\ns=$?; echo '" + marker + "'; (exit $s)\n";
        }
        write_file(dir.file("session.sh"), Bytes(script.begin(), script.end()));
        const CommandRun run = run_command("cd '" + dir.path + "' && sh session.sh 2>&1 </dev/null");
        std::vector<std::vector<std::string>> outputs(1);
        for (const std::string& line : run.lines) {
            if (line == marker) {
                outputs.emplace_back();
            } else {
                outputs.back().push_back(line);
            }
        }
        ASSERT_EQ(outputs.size(), session.size() + 1);
        for (size_t i = 0; i < session.size(); i++) {
            SCOPED_TRACE("$ " + session[i].command);
            ASSERT_EQ(outputs[i].size(), session[i].output.size());
            for (size_t k = 0; k < outputs[i].size(); k++) {
                EXPECT_TRUE(line_matches(session[i].output[k], outputs[i][k]))
                    << "README: " << session[i].output[k] << "\nran:    " << outputs[i][k];
            }
        }
    }
}

}  // namespace
}  // namespace vozidu::test

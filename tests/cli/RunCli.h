// Runs quorvex-cli in process for the tests: exit status, standard output and standard error.
#pragma once

#include "Cli.h"

#include "support/InstalledModels.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace test_support {

struct CliResult {
    int code = -1;
    std::string out;
    std::string err;
};

inline CliResult RunCli(const std::vector<std::string> &aArgs)
{
    std::ostringstream lOut;
    std::ostringstream lErr;
    CliResult lResult;
    lResult.code = quorvex::cli::Run(aArgs, lOut, lErr);
    lResult.out = lOut.str();
    lResult.err = lErr.str();
    return lResult;
}

inline std::vector<std::string> Lines(const std::string &aText)
{
    std::vector<std::string> lLines;
    std::istringstream lIn(aText);
    for (std::string lLine; std::getline(lIn, lLine);)
        lLines.push_back(lLine);
    return lLines;
}

inline QJsonObject ParseJson(const std::string &aLine)
{
    QJsonParseError lError;
    const QJsonDocument lDocument = QJsonDocument::fromJson(QByteArray::fromStdString(aLine), &lError);
    EXPECT_EQ(lError.error, QJsonParseError::NoError) << aLine;
    EXPECT_TRUE(lDocument.isObject()) << aLine;
    return lDocument.object();
}

// A run of the command line on files the test makes: in a temporary folder of its own, made the current one (the
// paths shown are the folder as named, joined with what is below), with the models installed (skipped otherwise).
class CliFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string lMissing = MissingModels(); !lMissing.empty())
            GTEST_SKIP() << lMissing;
        QDir::setCurrent(FDir.path());
    }
    void TearDown() override { QDir::setCurrent(FPrevious); }

    QTemporaryDir FDir;
    QString FPrevious = QDir::currentPath();
};

}  // namespace test_support

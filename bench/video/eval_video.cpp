// Segment accuracy and track continuity on the made-up clips (tests/video/make_clips.sh), through the command line
// as a user runs it, at the default sampling:
//   tracks      `track CLIP --json`: how many tracks each appearance got (1 is right: more is a split), and the
//               largest gap between an appearance's true start and end and its track's
//   find A/B/X  `find QUERY CLIP --json` for another photo of A, a crop of B and a stranger: each appearance of
//               the person found as a "same person" segment with start and end within 0.5 s, the largest error,
//               and segments that match no appearance of the person (for the stranger, every segment)
// Prints one line per clip and query; exits 1 when a clip cannot be made.
#include "Cli.h"
#include "DemoFaces.h"

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Span {
    double start;
    double end;
};

// What the clips show: person A from 0 to 2 s, nobody from 2 to 3 s, B from 3 to 5 s, A again from 5 to 6 s.
const std::vector<Span> kA = {{0.0, 2.0}, {5.0, 6.0}};
const std::vector<Span> kB = {{3.0, 5.0}};
constexpr double kWithin = 0.5;

// The spans of the JSON lines of a run; with aSamePerson, only the lines whose verdict is "same person".
std::vector<Span> Spans(const std::vector<std::string> &aArgs, bool aSamePerson)
{
    std::ostringstream lOut;
    std::ostringstream lErr;
    quorvex::cli::Run(aArgs, lOut, lErr);
    std::vector<Span> lSpans;
    std::istringstream lLines(lOut.str());
    for (std::string lLine; std::getline(lLines, lLine);) {
        const QJsonObject lObject = QJsonDocument::fromJson(QByteArray::fromStdString(lLine)).object();
        if (!lObject.contains("start") || (aSamePerson && lObject["verdict"].toString() != "same person"))
            continue;
        lSpans.push_back({lObject["start"].toDouble(), lObject["end"].toDouble()});
    }
    return lSpans;
}

// Spans that share more than an instant: B's last frame at 5 s does not make B's track one of A's.
bool Overlap(const Span &a, const Span &b)
{
    return a.start < b.end && b.start < a.end;
}

double Error(const Span &aFound, const Span &aTrue)
{
    return std::max(std::fabs(aFound.start - aTrue.start), std::fabs(aFound.end - aTrue.end));
}

void TrackLine(const std::string &aClip, const char *aName)
{
    const std::vector<Span> lTracks = Spans({"track", aClip, "--json"}, false);
    std::vector<Span> lAppearances = kA;
    lAppearances.insert(lAppearances.begin() + 1, kB.begin(), kB.end());
    std::string lCounts;
    double lWorst = 0;
    for (const Span &lTrue : lAppearances) {
        size_t lCount = 0;
        for (const Span &lTrack : lTracks) {
            if (Overlap(lTrack, lTrue)) {
                ++lCount;
                lWorst = std::max(lWorst, Error(lTrack, lTrue));
            }
        }
        lCounts += (lCounts.empty() ? "" : " ") + std::to_string(lCount);
    }
    std::printf("%-12s tracks   %zu tracks; per appearance %s; largest start/end error %.2f s\n", aName, lTracks.size(),
                lCounts.c_str(), lWorst);
}

void FindLine(const std::string &aClip, const char *aClipName, const std::string &aName, const std::string &aQuery,
              const std::vector<Span> &aTrue)
{
    const std::vector<Span> lSegments = Spans({"find", aQuery, aClip, "--json"}, true);
    size_t lFound = 0;
    double lWorst = 0;
    for (const Span &lTrue : aTrue) {
        for (const Span &lSegment : lSegments) {
            if (Overlap(lSegment, lTrue) && Error(lSegment, lTrue) <= kWithin) {
                ++lFound;
                lWorst = std::max(lWorst, Error(lSegment, lTrue));
                break;
            }
        }
    }
    const auto lFalse = std::count_if(lSegments.begin(), lSegments.end(), [&aTrue](const Span &aSegment) {
        return std::none_of(aTrue.begin(), aTrue.end(), [&aSegment](const Span &aSpan) {
            return Overlap(aSegment, aSpan) && Error(aSegment, aSpan) <= kWithin;
        });
    });
    std::printf("%-12s find %-4s %zu of %zu appearances within %.1f s (largest error %.2f s); %ld other segments\n",
                aClipName, aName.c_str(), lFound, aTrue.size(), kWithin, lWorst, static_cast<long>(lFalse));
}

}  // namespace

int main()
{
    QTemporaryDir lDir;
    const QString lClips = QString(QUORVEX_BENCH_CLIPS);
    if (QProcess::execute(QUORVEX_MAKE_CLIPS, {QUORVEX_DEMO_DIR, lClips}) != 0) {
        std::fprintf(stderr, "eval_video: the clips could not be made\n");
        return 1;
    }
    const std::string lA = lDir.filePath("a.jpg").toStdString();
    const std::string lB = lDir.filePath("b.jpg").toStdString();
    const std::string lStranger = lDir.filePath("stranger.jpg").toStdString();
    test_support::CropDemoFace(test_support::kAnnaAgain, 1.0, lA, "JPG");
    test_support::CropDemoFace(test_support::kStranger, 1.0, lStranger, "JPG");
    QImage(QString(QUORVEX_DEMO_DIR) + "/sample5.jpg").copy(1240, 220, 600, 600).save(QString::fromStdString(lB));
    for (const char *lName : {"people.mp4", "people.webm", "rotated.mp4"}) {
        const std::string lClip = (lClips + "/" + lName).toStdString();
        TrackLine(lClip, lName);
        FindLine(lClip, lName, "A", lA, kA);
        FindLine(lClip, lName, "B", lB, kB);
        FindLine(lClip, lName, "X", lStranger, {});
    }
    return 0;
}

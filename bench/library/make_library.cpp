// Makes the photos of the library benchmark: COUNT pictures of 4000 x 3000 pixels saved as JPEG of quality 90,
// the pictures of the source folders in turn, each enlarged to cover the frame (the middle kept) with a little
// noise of its own, so that each file carries about the detail, and costs the decoding, of a phone photo rather
// than of a smooth enlargement. The same arguments make the same files.
//
//   make_library OUT_DIR COUNT SOURCE_DIR...
#include <QDirIterator>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr int kQuality = 90;
constexpr double kNoiseSigma = 4;

std::vector<QString> SourcesOf(int argc, char **argv)
{
    std::vector<QString> lSources;
    for (int i = 3; i < argc; ++i) {
        QDirIterator lWalk(QString::fromLocal8Bit(argv[i]), {"*.jpg", "*.jpeg", "*.png"}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (lWalk.hasNext())
            lSources.push_back(lWalk.next());
    }
    std::sort(lSources.begin(), lSources.end());
    return lSources;
}

QImage Photo(const QString &aSource, unsigned aSeed)
{
    const QImage lCovering = QImage(aSource)
                                 .convertToFormat(QImage::Format_RGB888)
                                 .scaled(kWidth, kHeight, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage lPhoto =
        lCovering.copy((lCovering.width() - kWidth) / 2, (lCovering.height() - kHeight) / 2, kWidth, kHeight);
    // Drawing a normal value per byte would cost more than the rest: a table of them, read from a random
    // place for each row.
    std::minstd_rand lRandom(aSeed);
    std::normal_distribution<double> lNoise(0, kNoiseSigma);
    std::vector<int> lTable(1 << 16);
    for (int &lValue : lTable)
        lValue = static_cast<int>(std::lround(lNoise(lRandom)));
    for (int y = 0; y < kHeight; ++y) {
        uchar *lRow = lPhoto.scanLine(y);
        const size_t lStart = lRandom() % (lTable.size() - kWidth * 3);
        for (int x = 0; x < kWidth * 3; ++x)
            lRow[x] = static_cast<uchar>(std::clamp(lRow[x] + lTable[lStart + x], 0, 255));
    }
    return lPhoto;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: make_library OUT_DIR COUNT SOURCE_DIR...\n");
        return 2;
    }
    const std::string lOut = argv[1];
    const int lCount = std::atoi(argv[2]);
    const std::vector<QString> lSources = SourcesOf(argc, argv);
    if (lSources.empty() || lCount <= 0) {
        std::fprintf(stderr, "make_library: no source pictures, or no count\n");
        return 2;
    }
    for (int i = 0; i < lCount; ++i) {
        const QString lName = QString::fromStdString(lOut) + QString("/photo%1.jpg").arg(i, 4, 10, QChar('0'));
        const QImage lPhoto = Photo(lSources[static_cast<size_t>(i) % lSources.size()], static_cast<unsigned>(i + 1));
        if (lPhoto.isNull() || !lPhoto.save(lName, "JPG", kQuality)) {
            std::fprintf(stderr, "make_library: cannot make %s\n", qPrintable(lName));
            return 1;
        }
    }
    return 0;
}

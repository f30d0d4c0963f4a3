/*
 * Builds one HTML page of each person's faces, with the thumbnails embedded as data URLs so that
 * the page needs no other file. WriteSheet lines up all faces in one list, persons first and
 * unsorted last, has Thumbnails cut the images picture by picture, then walks the faces again in
 * the same order to pair each with its image. A picture that cannot be read costs its faces their
 * images, not the page; a page that cannot be written throws SheetError.
 */
#include "PeopleSheet.h"

#include "Commands.h"
#include "Pictures.h"
#include "Report.h"

#include <QBuffer>
#include <QImage>
#include <QString>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

namespace quorvex::cli {

namespace {

// Thumbnails fit in a square of this side; the face's box grows by kMargin of its size on each side, so that
// the face is seen with its hair and chin.
constexpr int kThumbnailSide = 112;
constexpr double kMargin = 0.2;
constexpr int kJpegQuality = 85;

// Escapes the double quote as well as the angle brackets and the ampersand, so the result may
// stand inside a double-quoted attribute, as FaceHtml uses it.
std::string Html(const std::string &aText)
{
    return QString::fromUtf8(aText.data(), static_cast<qsizetype>(aText.size())).toHtmlEscaped().toStdString();
}

// A box from 100 to 200 is 100 wide, gets a pad of 20 and reaches from 80 to 220. The cut with the
// picture trims what sticks out, and yields an empty rectangle when the two do not meet.
QRect Surroundings(const IMG_RECT &aBox, const QSize &aPicture)
{
    const int lWidth = aBox.right - aBox.left;
    const int lHeight = aBox.bottom - aBox.top;
    const int lPadX = static_cast<int>(std::lround(lWidth * kMargin));
    const int lPadY = static_cast<int>(std::lround(lHeight * kMargin));
    return QRect(QPoint(aBox.left - lPadX, aBox.top - lPadY), QPoint(aBox.right + lPadX, aBox.bottom + lPadY))
        .intersected(QRect(QPoint(0, 0), aPicture));
}

// A data: URL of the face's thumbnail (JPEG); empty when the box lies outside the picture.
std::string Thumbnail(const QImage &aPicture, const IMG_RECT &aBox)
{
    const QRect lArea = Surroundings(aBox, aPicture.size());
    // Needed before the copy: QImage::copy takes a null rectangle to mean the whole image, so a
    // stray box would show the full picture.
    if (lArea.isEmpty())
        return {};
    // The longer side becomes 112 and the other follows: an area of 140 by 196 gives 80 by 112.
    // Smaller faces are enlarged in the same way.
    const QImage lThumbnail =
        aPicture.copy(lArea).scaled(kThumbnailSide, kThumbnailSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray lBytes;
    QBuffer lBuffer(&lBytes);
    lBuffer.open(QIODevice::WriteOnly);
    if (!lThumbnail.save(&lBuffer, "JPEG", kJpegQuality))
        return {};
    return "data:image/jpeg;base64," + lBytes.toBase64().toStdString();
}

// Every face's thumbnail, each picture read once.
std::vector<std::string> Thumbnails(const std::vector<const collection::PersonFace *> &aFaces, std::ostream &aErr)
{
    // Has one slot per face from the start, so results can be filled in any order and a skipped
    // picture simply leaves its slots empty.
    std::vector<std::string> lThumbnails(aFaces.size());
    // Maps each file to the positions of its faces: faces from a, b, a give a the positions 0 and
    // 2, and b the position 1. Only one decoded picture is held at a time.
    std::map<std::string, std::vector<size_t>> lByFile;
    for (size_t i = 0; i < aFaces.size(); ++i)
        lByFile[aFaces[i]->file].push_back(i);
    for (const auto &[lFile, lFaces] : lByFile) {
        platform::Bitmap lPicture;
        try {
            ReadPicture(lFile, lPicture);
        } catch (const PictureError &lError) {
            Complain(aErr, std::string("the sheet shows no face of ") + lError.what());
            continue;
        }
        for (const size_t i : lFaces)
            lThumbnails[i] = Thumbnail(lPicture.Image(), aFaces[i]->box);
    }
    return lThumbnails;
}

// The title is escaped at each use, while the thumbnail goes in as it is, since a Base64 data URL
// has no characters to escape. An empty thumbnail gives a blank span, which keeps the face's place
// and its title on the page.
std::string FaceHtml(const collection::PersonFace &aFace, const std::string &aThumbnail)
{
    std::string lTitle = aFace.file + " \xE2\x80\x94 face " + std::to_string(aFace.face);
    if (!std::isnan(aFace.similarity))
        lTitle += " (" + SimilarityText(aFace.similarity) + ")";
    const std::string lImage = aThumbnail.empty() ? "<span class=\"missing\"></span>"
                                                  : "<img src=\"" + aThumbnail + "\" alt=\"" + Html(lTitle) + "\">";
    return "<figure title=\"" + Html(lTitle) + "\">" + lImage + "</figure>";
}

// The 112px sizes repeat kThumbnailSide by hand; change them together.
constexpr const char *kStyle = R"(
body { font-family: system-ui, sans-serif; margin: 1.5em; background: #f4f4f2; color: #222; }
h1 { font-size: 1.3em; font-weight: 600; }
section { background: #fff; border-radius: 8px; padding: 0.6em 1em 1em; margin-bottom: 1em;
          box-shadow: 0 1px 3px rgba(0, 0, 0, 0.12); }
h2 { font-size: 1em; font-weight: 600; margin: 0.3em 0 0.6em; }
h2 span { font-weight: normal; color: #666; }
.faces { display: flex; flex-wrap: wrap; gap: 8px; }
figure { margin: 0; width: 112px; height: 112px; display: flex; align-items: center; justify-content: center;
         background: #e8e8e4; border-radius: 4px; overflow: hidden; }
figure img { max-width: 112px; max-height: 112px; }
.missing { color: #999; }
.unsorted { background: #fafaf8; }
)";

// aHeading and aFaces are inserted unescaped, so callers must pass finished HTML.
std::string SectionHtml(const std::string &aHeading, size_t aCount, const std::string &aFaces, bool aUnsorted)
{
    return std::string("<section") + (aUnsorted ? " class=\"unsorted\"" : "") + "><h2>" + aHeading + " <span>" +
           std::to_string(aCount) + (aCount == 1 ? " face" : " faces") + "</span></h2><div class=\"faces\">" + aFaces +
           "</div></section>\n";
}

}  // namespace

void WriteSheet(const collection::People &aPeople, const std::string &aPath, std::ostream &aErr)
{
    // Holds pointers into aPeople, which stays unchanged during the call, so no face is copied.
    std::vector<const collection::PersonFace *> lFaces;
    for (const collection::Person &lPerson : aPeople.persons)
        for (const collection::PersonFace &lFace : lPerson.faces)
            lFaces.push_back(&lFace);
    for (const collection::PersonFace &lFace : aPeople.unsorted)
        lFaces.push_back(&lFace);
    const std::vector<std::string> lThumbnails = Thumbnails(lFaces, aErr);

    std::string lBody;
    // Runs on through both loops below. They must visit the faces in the order in which lFaces was
    // filled, or faces would get each other's images.
    size_t lNext = 0;
    for (const collection::Person &lPerson : aPeople.persons) {
        std::string lRow;
        for (const collection::PersonFace &lFace : lPerson.faces)
            lRow += FaceHtml(lFace, lThumbnails[lNext++]);
        lBody += SectionHtml("Person " + std::to_string(lPerson.number), lPerson.faces.size(), lRow, false);
    }
    if (!aPeople.unsorted.empty()) {
        std::string lRow;
        for (const collection::PersonFace &lFace : aPeople.unsorted)
            lRow += FaceHtml(lFace, lThumbnails[lNext++]);
        lBody += SectionHtml("Unsorted", aPeople.unsorted.size(), lRow, true);
    }
    // Opened only after the page is complete in memory; from here on an existing file at this path
    // is replaced.
    std::ofstream lOut(aPath, std::ios::binary | std::ios::trunc);
    lOut << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>People</title><style>" << kStyle
         << "</style></head>\n<body><h1>People <span>(" << aPeople.persons.size()
         << (aPeople.persons.size() == 1 ? " person" : " persons") << ")</span></h1>\n"
         << lBody << "</body></html>\n";
    // Closing flushes the buffer, so a failure of the last write, such as a full disk, is seen by
    // the test that follows.
    lOut.close();
    if (!lOut)
        throw SheetError("cannot write the sheet " + aPath + ": " + std::strerror(errno));
}

}  // namespace quorvex::cli

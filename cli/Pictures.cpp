#include "Pictures.h"

#include "AnalysisSettings.h"
#include "FaceAnalyzer.h"
#include "FileSystem.h"

#include <QImageReader>

#include <exception>

namespace quorvex::cli {

namespace {

void ReadPng(const std::string &path, platform::Bitmap &bitmap)
{
    QImageReader reader(QString::fromStdString(path), "png");
    const QImage image = reader.read();
    if (image.isNull())
        throw PictureError(path + ": cannot read the picture: " + reader.errorString().toStdString());
    bitmap.SetImage(image.hasAlphaChannel() ? image.convertToFormat(QImage::Format_RGB888) : image);
}

} // namespace

bool IsPictureName(const std::string &path)
{
    const std::string ext = face::LowerExtension(path);
    return ext == ".jpg" || ext == ".jpeg" || ext == ".bmp" || ext == ".png";
}

void ReadPicture(const std::string &path, platform::Bitmap &bitmap)
{
    if (!platform::FileExists(path))
        throw PictureError(path + ": no such file");
    const std::string ext = face::LowerExtension(path);
    try {
        if (ext == ".jpg" || ext == ".jpeg")
            TFaceAnalyzer::ReadJpegFile(path, bitmap);
        else if (ext == ".bmp")
            TFaceAnalyzer::ReadBmpFile(path, bitmap);
        else if (ext == ".png")
            ReadPng(path, bitmap);
        else
            throw PictureError(path + ": unsupported picture type \"" + ext + "\" (JPEG, BMP or PNG)");
    } catch (const PictureError &) {
        throw;
    } catch (const std::exception &error) {
        throw PictureError(path + ": cannot read the picture: " + error.what());
    }
    if (bitmap.Empty())
        throw PictureError(path + ": the picture is empty");
}

} // namespace quorvex::cli

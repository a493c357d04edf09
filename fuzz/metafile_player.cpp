// Fuzzes the metafile player: the input is played as an enhanced or Windows metafile onto a
// small image, once plainly and once with text as paths and a per-record stretch mode. Damaged
// input must end in EMetafileError; any other exception, a crash, a hang or a huge allocation
// is a finding.
#include "MetaPlay.h"

#include <QGuiApplication>
#include <QPainter>

#include <cstdint>

// Font and platform caches that Qt and fontconfig keep are theirs (as the test main suppresses them).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\nleak:libQt6Gui\nleak:libQt6Core\nleak:libglib\n";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    (void)MetafileInfo(bytes);
    QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int pass = 0; pass < 2; ++pass) {
        TMetafilePlayOptions options;
        if (pass == 1) {
            options.TextAsPaths = true;
            options.StretchModeFor = [](int, int, double scale) { return scale > 2 ? HALFTONE : COLORONCOLOR; };
        }
        try {
            PlayMetafile(painter, bytes, QRectF(2, 3, 40, 41), options);
        } catch (const EMetafileError&) {
        }
    }
    return 0;
}

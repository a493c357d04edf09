// A fixed scene exported as EMF and WMF, for scripts/interop-check.sh to hand to other readers,
// and the measures that compare their drawings with ours.
//   kelvo_metafile_scene export DIR        scene.emf/.wmf, big.emf/.wmf, reference and our playback PNGs
//   kelvo_metafile_scene table SCENE NAME=PNG...   per region: dash gaps and ink, each against the reference
#include "Canvas.h"
#include "EmfRecorder.h"
#include "MetaPlay.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr double SceneDpi = 96;
const QSize SceneSize(800, 660);
// 100 mm at 10,000 dpi: more than 16-bit coordinates hold.
constexpr double BigDpi = 10000;
const QSize BigSize(39370, 39370);

struct Region {
    QString name;
    QRectF box;       // scene pixels
    bool line = true; // a dashed line along the box's middle row, else an area of ink
    // Of the reference's measure. Glyphs are rasterised differently by every reader: their ink
    // only shows that text is there; pdftotext judges which.
    double tolerance = 0.1;
};

struct Pen {
    QString name;
    QPen pen;
};

std::vector<Pen> scenePens()
{
    std::vector<Pen> pens;
    const std::pair<const char*, Qt::PenStyle> qtStyles[] = {
        {"dash", Qt::DashLine}, {"dot", Qt::DotLine}, {"dashdot", Qt::DashDotLine}, {"dashdotdot", Qt::DashDotDotLine}};
    for (const double width : {0.0, 1.0, 2.0, 4.0, 8.0})
        for (const auto& [name, style] : qtStyles)
            pens.push_back({QStringLiteral("qt %1 w%2").arg(QLatin1String(name)).arg(width),
                            QPen(Qt::black, width, style, Qt::FlatCap)});
    for (const double width : {1.0, 4.0}) {
        QPen custom(Qt::black, width, Qt::CustomDashLine, Qt::FlatCap);
        custom.setDashPattern({5, 3});
        pens.push_back({QStringLiteral("qt custom w%1").arg(width), custom});
    }
    const std::pair<const char*, TPenStyle> gdiStyles[] = {
        {"dash", psDash}, {"dot", psDot}, {"dashdot", psDashDot}, {"dashdotdot", psDashDotDot}};
    for (const auto& [name, style] : gdiStyles)
        pens.push_back({QStringLiteral("device %1 w1").arg(QLatin1String(name)), MakeGdiPen(clBlack, style, 1)});
    for (const double width : {1.0, 2.0, 4.0, 8.0})
        for (const auto& [name, style] : gdiStyles)
            pens.push_back({QStringLiteral("surface %1 w%2").arg(QLatin1String(name)).arg(width),
                            MakeGdipPen(clBlack, style, width, Qt::FlatCap)});
    pens.push_back({QStringLiteral("solid w3"), QPen(Qt::black, 3)});
    return pens;
}

std::vector<Region> sceneRegions()
{
    std::vector<Region> regions{
        {QStringLiteral("text cyrillic"), QRectF(20, 10, 200, 40), false, 0.25},
        {QStringLiteral("text latin"), QRectF(250, 10, 200, 40), false, 0.25},
        {QStringLiteral("clip band (in)"), QRectF(20, 80, 90, 30), false},
        {QStringLiteral("clip band (out)"), QRectF(20, 112, 90, 58), false},
        {QStringLiteral("clip ring (in)"), QRectF(160, 105, 40, 40), false},
        {QStringLiteral("clip ring (hole)"), QRectF(180, 120, 10, 10), false},
        {QStringLiteral("clip ring (out)"), QRectF(140, 80, 8, 8), false},
    };
    const std::vector<Pen> pens = scenePens();
    for (std::size_t i = 0; i < pens.size(); ++i) {
        const int column = int(i % 2), row = int(i / 2);
        regions.push_back({pens[i].name, QRectF(20 + column * 390, 190 + row * 16 - 6, 360, 12), true});
    }
    return regions;
}

void drawScene(QPainter& P)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(22);
    P.setFont(font);
    P.setPen(Qt::black);
    P.drawText(QPointF(20, 40), QStringLiteral("Карта района"));
    P.drawText(QPointF(250, 40), QStringLiteral("Map of the area"));
    // Not in the Cyrillic code page: kept by EMF's wide text only.
    P.drawText(QPointF(500, 40), QStringLiteral("Zürich"));

    P.setClipRect(QRect(20, 80, 90, 30));
    P.fillRect(QRect(20, 80, 90, 90), Qt::darkBlue);
    QPainterPath ring;
    ring.addEllipse(QRectF(140, 80, 90, 90));
    ring.addRect(QRectF(175, 115, 20, 20));
    P.setClipPath(ring);
    P.fillRect(QRect(140, 80, 90, 90), Qt::darkRed);
    P.setClipping(false);
    // Marks at the corners, by which a reader's drawing on a page is found.
    for (const QPoint corner : {QPoint(0, 0), QPoint(794, 0), QPoint(0, 654), QPoint(794, 654)})
        P.fillRect(QRect(corner, QSize(6, 6)), Qt::black);

    const std::vector<Pen> pens = scenePens();
    const std::vector<Region> regions = sceneRegions();
    for (std::size_t i = 0; i < pens.size(); ++i) {
        const QRectF box = regions[regions.size() - pens.size() + i].box;
        P.setPen(pens[i].pen);
        P.drawLine(QPointF(box.left() + 4, box.center().y()), QPointF(box.right() - 4, box.center().y()));
    }
}

// A frame around the whole picture and a square in its far corner.
void drawBig(QPainter& P)
{
    const double w = BigSize.width(), h = BigSize.height();
    P.fillRect(QRectF(0, 0, w, h * 0.05), Qt::black);
    P.fillRect(QRectF(0, h * 0.95, w, h * 0.05), Qt::black);
    P.fillRect(QRectF(0, 0, w * 0.05, h), Qt::black);
    P.fillRect(QRectF(w * 0.95, 0, w * 0.05, h), Qt::black);
    P.fillRect(QRectF(w * 0.7, h * 0.7, w * 0.2, h * 0.2), Qt::darkGreen);
}

std::vector<Region> bigRegions()
{
    // In units of a 400-pixel side.
    return {{QStringLiteral("big left edge"), QRectF(0, 40, 20, 320), false},
            {QStringLiteral("big right edge"), QRectF(380, 40, 20, 320), false},
            {QStringLiteral("big bottom edge"), QRectF(40, 380, 320, 20), false},
            {QStringLiteral("big far square"), QRectF(280, 280, 80, 80), false},
            {QStringLiteral("big empty middle"), QRectF(100, 100, 150, 150), false}};
}

QByteArray record(const QSize& Size, double Dpi, const std::function<void(QPainter&)>& Draw)
{
    TEmfRecorder emf(Size, Dpi);
    {
        QPainter p(&emf);
        Draw(p);
    }
    return emf.Data();
}

bool save(const QString& Path, const QByteArray& Bytes)
{
    QFile f(Path);
    return f.open(QIODevice::WriteOnly) && f.write(Bytes) == Bytes.size();
}

QImage played(const QByteArray& Bytes, const QSize& Size)
{
    QImage img(Size, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    PlayMetafile(p, Bytes, QRectF(QPointF(0, 0), QSizeF(Size)));
    return img;
}

int exportAll(const QString& Dir)
{
    const QByteArray scene = record(SceneSize, SceneDpi, drawScene);
    const QByteArray big = record(BigSize, BigDpi, drawBig);
    const QByteArray sceneWmf = WmfFromEmf(scene), bigWmf = WmfFromEmf(big);
    QImage reference(SceneSize, QImage::Format_RGB32);
    reference.fill(Qt::white);
    {
        QPainter p(&reference);
        drawScene(p);
    }
    QImage bigReference(400, 400, QImage::Format_RGB32);
    bigReference.fill(Qt::white);
    {
        QPainter p(&bigReference);
        p.scale(400.0 / BigSize.width(), 400.0 / BigSize.height());
        drawBig(p);
    }
    const bool ok = save(Dir + QStringLiteral("/scene.emf"), scene)
                    && save(Dir + QStringLiteral("/scene.wmf"), sceneWmf) && save(Dir + QStringLiteral("/big.emf"), big)
                    && save(Dir + QStringLiteral("/big.wmf"), bigWmf)
                    && reference.save(Dir + QStringLiteral("/scene-reference.png"))
                    && played(scene, SceneSize).save(Dir + QStringLiteral("/scene-emf-ours.png"))
                    && played(sceneWmf, SceneSize).save(Dir + QStringLiteral("/scene-wmf-ours.png"))
                    && bigReference.save(Dir + QStringLiteral("/big-reference.png"))
                    && played(big, QSize(400, 400)).save(Dir + QStringLiteral("/big-emf-ours.png"))
                    && played(bigWmf, QSize(400, 400)).save(Dir + QStringLiteral("/big-wmf-ours.png"));
    return ok ? 0 : 1;
}

bool dark(const QImage& Image, int X, int Y) { return qGray(Image.pixel(X, Y)) < 160; }

struct Measure {
    int gaps = 0;
    double ink = 0; // share of dark pixels
};

// Where the picture lies on Image: all of it when it has the picture's size (our playback), else
// the box of everything drawn on the reader's page (the picture has ink at its corners).
QRectF frameOf(const QImage& Image, const QSizeF& Side)
{
    if (Image.size() == Side.toSize())
        return QRectF(QPointF(0, 0), Side);
    QRect box;
    for (int y = 0; y < Image.height(); ++y)
        for (int x = 0; x < Image.width(); ++x)
            if (qGray(Image.pixel(x, y)) < 200)
                box |= QRect(x, y, 1, 1);
    return box;
}

// The region measured on Image, whose picture lies in Frame (Side pixels of the scene).
Measure measure(const QImage& Image, const QRectF& Frame, const Region& R, const QSizeF& Side)
{
    const double sx = Frame.width() / Side.width(), sy = Frame.height() / Side.height();
    const QRect box = QRectF(Frame.left() + R.box.left() * sx, Frame.top() + R.box.top() * sy, R.box.width() * sx,
                             R.box.height() * sy)
                          .toAlignedRect()
                          .intersected(Image.rect());
    Measure m;
    if (box.isEmpty())
        return m;
    if (R.line) {
        // The darkest row of the band is the line's middle; gaps are light runs between dark ones.
        int bestRow = box.top(), bestInk = -1;
        for (int y = box.top(); y <= box.bottom(); ++y) {
            int ink = 0;
            for (int x = box.left(); x <= box.right(); ++x)
                ink += dark(Image, x, y);
            if (ink > bestInk) {
                bestInk = ink;
                bestRow = y;
            }
        }
        bool inked = false;
        for (int x = box.left(); x <= box.right(); ++x) {
            const bool d = dark(Image, x, bestRow);
            if (!d && inked)
                ++m.gaps;
            inked = d;
        }
        if (!inked && m.gaps > 0)
            --m.gaps; // the light run after the line's end
        m.ink = double(bestInk) / box.width();
        return m;
    }
    int ink = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            ink += dark(Image, x, y);
    m.ink = double(ink) / (box.width() * box.height());
    return m;
}

// Within Tolerance of the reference (or both nearly empty).
bool agrees(double Value, double Reference, double Tolerance)
{
    if (Reference < 0.02)
        return Value < 0.05;
    return std::abs(Value - Reference) <= Tolerance * Reference;
}

int table(const QString& Scene, const QStringList& Columns)
{
    const bool big = Scene == QLatin1String("big");
    const std::vector<Region> regions = big ? bigRegions() : sceneRegions();
    const QSizeF side = big ? QSizeF(400, 400) : QSizeF(SceneSize);
    std::vector<QString> names;
    std::vector<QImage> images;
    std::vector<QRectF> frames;
    for (const QString& c : Columns) {
        const qsizetype eq = c.indexOf(QLatin1Char('='));
        names.push_back(c.left(eq));
        images.emplace_back(c.mid(eq + 1));
        if (images.back().isNull()) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(c.mid(eq + 1)));
            return 2;
        }
        frames.push_back(frameOf(images.back(), side));
    }
    // The picture's extent: its shape on each reader's page.
    std::printf("%-24s", "extent (w:h)");
    for (const QRectF& f : frames) {
        const double ratio = f.isEmpty() ? 0 : f.width() / f.height();
        const double want = side.width() / side.height();
        std::printf(" %15.3f%s", ratio, std::abs(ratio - want) <= 0.02 * want ? " " : "!");
    }
    std::printf("\n");
    std::printf("%-24s", "region");
    for (const QString& n : names)
        std::printf(" %16s", qPrintable(n));
    std::printf("\n");
    int bad = 0;
    for (const Region& r : regions) {
        std::printf("%-24s", qPrintable(r.name));
        const Measure ref = measure(images.front(), frames.front(), r, side);
        for (std::size_t i = 0; i < images.size(); ++i) {
            const Measure m = measure(images[i], frames[i], r, side);
            const bool ok = r.line ? m.gaps > 0 ? agrees(m.gaps, ref.gaps, r.tolerance) : ref.gaps == 0
                                   : agrees(m.ink, ref.ink, r.tolerance);
            bad += !ok;
            const QString cell = r.line ? QStringLiteral("%1 gaps %2%").arg(m.gaps).arg(std::lround(m.ink * 100))
                                        : QStringLiteral("ink %1%").arg(m.ink * 100, 0, 'f', 1);
            std::printf(" %15s%s", qPrintable(cell), ok ? " " : "!");
        }
        std::printf("\n");
    }
    std::printf("%d cells differ from the reference by more than allowed (marked !)\n", bad);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = QGuiApplication::arguments();
    if (args.size() == 3 && args[1] == QLatin1String("export"))
        return exportAll(args[2]);
    if (args.size() >= 4 && args[1] == QLatin1String("table"))
        return table(args[2], args.mid(3));
    std::fprintf(stderr, "usage: %s export DIR | table scene|big NAME=PNG...\n", argv[0]);
    return 2;
}

// The platform's graphic classes, as picture items of property streams and the drawing code use
// them: a bitmap, a JPEG image, a PNG image and a metafile. Each saves itself as the bytes of
// its file type and loads from them. Raster kinds keep a QImage; the metafile keeps either a
// drawing recorded in this process (a QPicture) or the EMF or WMF bytes of a stored file, which
// are kept and saved again byte for byte. Every graphic draws itself stretched into a rectangle
// of a canvas; stored metafiles are played record by record (MetaPlay.h).
#pragma once
#include "Classes.h"

#include <QByteArray>
#include <QImage>
#include <QPicture>
#include <QRectF>
#include <QString>

class TCanvas;

KELVO_DECLARE_EXCEPTION(EInvalidGraphic, Exception)

// LoadFromStream consumes the rest of the given stream: readers hand it exactly the stored bytes.
class TGraphic {
public:
    TGraphic() = default;
    TGraphic(const TGraphic&) = delete;
    TGraphic& operator=(const TGraphic&) = delete;
    virtual ~TGraphic();

    // The class name as the platform's class would report it ("TBitmap").
    virtual QString ClassName() const = 0;
    virtual bool Empty() const = 0;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual void SaveToStream(TStream& stream) const = 0;
    // Raises EInvalidGraphic when the bytes are not of this graphic's type.
    virtual void LoadFromStream(TStream& stream) = 0;
    // Draws the graphic stretched into rect (device coordinates of the canvas); nothing for an
    // empty graphic or rectangle. Stored metafile records that are damaged raise EMetafileError
    // after the records before them were drawn.
    virtual void Draw(TCanvas& canvas, const QRectF& rect) const = 0;
};

// An image saved in the file form of one image type (BMP, JPEG or PNG).
class TRasterGraphic : public TGraphic {
public:
    bool Empty() const override { return image_.isNull(); }
    int Width() const override { return image_.width(); }
    int Height() const override { return image_.height(); }
    void SaveToStream(TStream& stream) const override;
    void LoadFromStream(TStream& stream) override;
    void Draw(TCanvas& canvas, const QRectF& rect) const override;

    const QImage& Image() const { return image_; }
    void SetImage(const QImage& image) { image_ = image; }

protected:
    explicit TRasterGraphic(const char* format) : format_(format) {}

private:
    const char* format_;
    QImage image_;
};

class TBitmap : public TRasterGraphic {
public:
    TBitmap() : TRasterGraphic("BMP") {}
    QString ClassName() const override { return QStringLiteral("TBitmap"); }
};

// JPEG data goes through the JPEG codec (JpegCodec.h), at quality 90.
class TJPEGImage : public TRasterGraphic {
public:
    TJPEGImage() : TRasterGraphic("JPEG") {}
    QString ClassName() const override { return QStringLiteral("TJPEGImage"); }
    void SaveToStream(TStream& stream) const override;
    void LoadFromStream(TStream& stream) override;
};

class TPngImage : public TRasterGraphic {
public:
    TPngImage() : TRasterGraphic("PNG") {}
    QString ClassName() const override { return QStringLiteral("TPngImage"); }
};

// A metafile. A drawing recorded here saves as Qt's picture data. An enhanced (EMF) or Windows
// (WMF, plain or placeable) metafile loaded from stored bytes keeps those bytes and saves them
// unchanged; its size comes from its header (none for a plain WMF). Drawing plays those records
// onto the canvas.
class TMetafile : public TGraphic {
public:
    enum class TKind { None, Recorded, Enhanced, Windows };

    QString ClassName() const override { return QStringLiteral("TMetafile"); }
    bool Empty() const override;
    int Width() const override;
    int Height() const override;
    void SaveToStream(TStream& stream) const override;
    void LoadFromStream(TStream& stream) override;
    void Draw(TCanvas& canvas, const QRectF& rect) const override;

    TKind Kind() const { return kind_; }
    const QPicture& Picture() const { return picture_; }
    void SetPicture(const QPicture& picture);
    // The stored EMF or WMF bytes (empty for a recorded drawing).
    const QByteArray& MetafileData() const { return data_; }

private:
    TKind kind_ = TKind::None;
    QPicture picture_;
    QByteArray data_;
    int width_ = 0;
    int height_ = 0;
};

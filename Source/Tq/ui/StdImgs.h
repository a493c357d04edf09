// Image lists: the list of equally sized images that tool bars, menus and tree views name by
// index, and TStandardImageList, which fills itself from a zlib-compressed bitmap strip stored as
// a raw-data resource of the program.
#pragma once
#include "SysUtils.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <functional>
#include <memory>
#include <vector>

KELVO_DECLARE_EXCEPTION(EResNotFound, Exception)

class QPainter;

// The images of a list; lists that share images hold the same data.
struct TImageListData {
    int Width = 16;
    int Height = 16;
    std::vector<QPixmap> Images;
};
using TImageListHandle = std::shared_ptr<TImageListData>;

class TCustomImageList : public QObject {
    Q_OBJECT
public:
    explicit TCustomImageList(QObject* owner = nullptr);
    ~TCustomImageList() override;

    int Width() const { return data_->Width; }
    int Height() const { return data_->Height; }
    // Changing the size clears the list.
    void SetSize(int width, int height);
    int Count() const { return static_cast<int>(data_->Images.size()); }
    QPixmap Image(int index) const;
    void Clear();

    // Cuts a strip into as many images as the list's width fits; mask is the transparent colour.
    void AddMasked(const QImage& strip, const QColor& mask);

    // The list's images; with ShareImages the list never owns them exclusively.
    const TImageListHandle& Handle() const { return data_; }
    void SetHandle(TImageListHandle handle);
    bool ShareImages() const { return shareImages_; }
    void SetShareImages(bool value) { shareImages_ = value; }

private:
    TImageListHandle data_;
    bool shareImages_ = false;
};

// Callback of LoadImagesFromResource: may draw over the cell (canvas) and set skip.
using TLoadImageCallback = std::function<void(TCustomImageList* list, int index, QPainter& canvas, bool& skip)>;

class TStandardImageList : public TCustomImageList {
    Q_OBJECT
public:
    using TCustomImageList::TCustomImageList;

    // Appends the images of the named strip: Qt resource ":/RCDATA/<name>".
    // EResNotFound when the resource is missing.
    void LoadImagesFromResource(const QString& resourceName, const TLoadImageCallback& callback = {});
    // The same from the resource's bytes: a zlib stream holding an int32 byte count and a bitmap
    // file, or (when that fails) a plain bitmap file.
    void LoadImagesFromData(const QByteArray& resource, const TLoadImageCallback& callback = {});
};

// The bitmap held by a strip resource; a null image when neither form can be read.
QImage DecodeImageStrip(const QByteArray& resource);

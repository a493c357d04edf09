// The hidden form that owns the process's shared TKelvoImageList, reached through
// SharedImageList by code that needs the shared images without a form of its own.
#pragma once
#include "KelvoResRegs.h"

#include <QWidget>

class TKelvoImageResources : public QWidget {
    Q_OBJECT
public:
    explicit TKelvoImageResources(QWidget* owner = nullptr);
    ~TKelvoImageResources() override;
    TKelvoImageList* ImageList() const { return imageList_; }

private:
    TKelvoImageList* imageList_;
};

// The one instance, created hidden on first use; freed by ReleaseImageResources (shutdown).
TKelvoImageResources* ImageResourcesForm();
TKelvoImageList* SharedImageList();
void ReleaseImageResources();

// The root of the library's polymorphic objects. Containers that own the objects handed to them
// (packs, lists) hold TObject pointers and free them through the virtual destructor.
#pragma once

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    virtual ~TObject() = default;
};

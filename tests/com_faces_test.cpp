// An object's two COM-style faces: what a caller reads through each, and the way back.
#include "abi/com_faces.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

const IXAPOVtbl kFirstVtbl{};
const IXAPOHrtfParametersVtbl kSecondVtbl{};

struct Object {
  using Faces = ComFaces<Object, IXAPO, IXAPOHrtfParameters>;
  Faces faces{this, &kFirstVtbl, &kSecondVtbl};
};

TEST(ComFaces, EachFaceCarriesItsVtableAndLeadsBackToItsObject) {
  Object a, b;
  for (Object* object : {&a, &b}) {
    IXAPO* first = object->faces.first();
    IXAPOHrtfParameters* second = object->faces.second();
    // The caller reads the vtable pointer at the address it holds.
    EXPECT_EQ(first->vtbl, &kFirstVtbl);
    EXPECT_EQ(second->vtbl, &kSecondVtbl);
    EXPECT_NE(static_cast<void*>(first), static_cast<void*>(second));
    EXPECT_EQ(Object::Faces::OwnerOf(first), object);
    EXPECT_EQ(Object::Faces::OwnerOf(second), object);
  }
}

TEST(ComFaces, InterfaceIdsFindTheirFace) {
  Object object;
  constexpr Guid kOther = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
  const struct {
    const char* name;
    Guid iid;
    void* face;
  } cases[] = {
      {"IUnknown: the first face, the object's identity", kIidUnknown, object.faces.first()},
      {"first interface", kIidXapo, object.faces.first()},
      {"second interface", kIidXapoHrtfParameters, object.faces.second()},
      {"any other", kOther, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(object.faces.Find(c.iid, kIidXapo, kIidXapoHrtfParameters), c.face) << c.name;
  }
}

}  // namespace
}  // namespace veltrix

// Script values as they cross the bridge between the page and the program:
// the kinds of OLE Automation VARIANT the handler reads and produces, plus
// the double, unsigned and plain integers that pages pass or call-outs send.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/types.h"

namespace Kestrane::UI {

using Platform::WString;
using Platform::WStringView;

enum VarType : uint16_t {
  VT_EMPTY = 0,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
  VT_UI4 = 19,
  VT_INT = 22,
};

// HRESULTs of script operations.
enum : int32_t {
  S_OK_RESULT = 0,
  E_FAIL_RESULT = static_cast<int32_t>(0x80004005),
  E_NOINTERFACE_RESULT = static_cast<int32_t>(0x80004002),
  DISP_E_UNKNOWNNAME = static_cast<int32_t>(0x80020006),
  DISP_E_TYPEMISMATCH = static_cast<int32_t>(0x80020005),
  DISP_E_EXCEPTION = static_cast<int32_t>(0x80020009),
  E_NO_DOCUMENT = static_cast<int32_t>(0x80004005),
  E_POINTER_RESULT = static_cast<int32_t>(0x80004003),
  DISP_E_MEMBERNOTFOUND = static_cast<int32_t>(0x80020003),
};

class ScriptValue;

// An object of the page (a function or any other script object), reached by
// name like IDispatch. Held by reference count; released with the last copy.
class ScriptObject {
 public:
  virtual ~ScriptObject() = default;
  // Invokes a member as a method; `args` in the page's order (first argument
  // first). Answers an HRESULT.
  virtual int32_t InvokeMember(WStringView name, const std::vector<ScriptValue>& args,
                               ScriptValue* result) = 0;
  // Sets a member by name, making it when missing. Answers an HRESULT.
  virtual int32_t PutMember(WStringView name, const ScriptValue& value) {
    return DISP_E_MEMBERNOTFOUND;
  }
  // The page's handle for the object (its entry in the page's object table).
  virtual int64_t Handle() const = 0;
};
using ScriptObjectRef = std::shared_ptr<ScriptObject>;

class ScriptValue {
 public:
  ScriptValue() = default;
  static ScriptValue Int(int32_t v) { return ScriptValue(VT_I4, v); }
  static ScriptValue UInt(uint32_t v) { return ScriptValue(VT_UI4, static_cast<int64_t>(v)); }
  static ScriptValue PlainInt(int32_t v) { return ScriptValue(VT_INT, v); }
  // VARIANT_BOOL: true is -1; other 16-bit values are kept as given.
  static ScriptValue Bool(bool v) { return ScriptValue(VT_BOOL, v ? -1 : 0); }
  static ScriptValue BoolBits(int16_t bits) { return ScriptValue(VT_BOOL, bits); }
  static ScriptValue Double(double v) {
    ScriptValue s(VT_R8, 0);
    s.d_ = v;
    return s;
  }
  static ScriptValue String(WString v) {
    ScriptValue s(VT_BSTR, 0);
    s.str_ = std::move(v);
    return s;
  }
  static ScriptValue Object(ScriptObjectRef o) {
    ScriptValue s(VT_DISPATCH, 0);
    s.obj_ = std::move(o);
    return s;
  }

  VarType type() const { return type_; }
  bool isEmpty() const { return type_ == VT_EMPTY; }
  bool isInt() const { return type_ == VT_I4; }
  bool isString() const { return type_ == VT_BSTR; }
  bool isBool() const { return type_ == VT_BOOL; }
  bool isObject() const { return type_ == VT_DISPATCH; }

  // The integer of VT_I4, VT_UI4 (as its bits), VT_INT and VT_BOOL (-1/0...).
  int32_t intValue() const { return static_cast<int32_t>(i_); }
  uint32_t uintValue() const { return static_cast<uint32_t>(i_); }
  int16_t boolBits() const { return static_cast<int16_t>(i_); }
  bool boolValue() const { return static_cast<int16_t>(i_) != 0; }
  double doubleValue() const { return d_; }
  const WString& stringValue() const { return str_; }
  const ScriptObjectRef& objectValue() const { return obj_; }

  void Clear() { *this = ScriptValue(); }
  bool operator==(const ScriptValue& o) const {
    return type_ == o.type_ && i_ == o.i_ && d_ == o.d_ && str_ == o.str_ && obj_ == o.obj_;
  }

 private:
  ScriptValue(VarType t, int64_t i) : type_(t), i_(i) {}
  VarType type_ = VT_EMPTY;
  int64_t i_ = 0;
  double d_ = 0;
  WString str_;
  ScriptObjectRef obj_;
};

}  // namespace Kestrane::UI

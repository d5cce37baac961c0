// Apartments per thread, counted strings, variants and safe arrays of the simulated host.
#include "win/com.h"

#include <cstdlib>
#include <cstring>

#include "win/sim/system/com_apartment.h"

namespace win {

namespace {

// The model only means something while count is above 0; the next first initialisation overwrites
// it.
struct ComApartment {
  int count = 0;
  DWORD model = COINIT_MULTITHREADED;
};
thread_local ComApartment comApartment;

// A size of 0 marks an element type that arrays can't hold, and SafeArrayCreateVector refuses it.
ULONG comElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_UI1: return 1;
    case VT_I4: return 4;
    case VT_BSTR: return sizeof(BSTR);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

// The element type is kept in the features word, as the array has no other place for it.
VARTYPE comArrayType(const SAFEARRAY* psa) { return psa->fFeatures; }

}  // namespace

bool comInitialised() { return comApartment.count > 0; }

HRESULT CoInitializeEx(LPVOID /*pvReserved*/, DWORD dwCoInit) {
  const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  // A refused call leaves the count alone, so it must not be paired with CoUninitialize.
  if (comApartment.count > 0 && comApartment.model != model) return RPC_E_CHANGED_MODE;
  comApartment.model = model;
  // S_FALSE is a success as well and raises the count: two initialisations need two CoUninitialize
  // calls before the thread may choose another model.
  return comApartment.count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  // Surplus calls are ignored, which keeps the count from going negative.
  if (comApartment.count > 0) --comApartment.count;
}

BSTR SysAllocString(const WCHAR* psz) {
  if (psz == nullptr) return nullptr;
  std::size_t length = 0;
  while (psz[length] != u'\0') ++length;
  // The block holds a 4-byte length, the text and its terminator. For "abc" that is 4 + 4 * 2 = 12
  // bytes, with 6 stored as the length. The caller gets a pointer just past the length.
  auto* block = static_cast<BYTE*>(std::malloc(sizeof(std::uint32_t) + (length + 1) * sizeof(WCHAR)));
  if (block == nullptr) return nullptr;
  const auto bytes = static_cast<std::uint32_t>(length * sizeof(WCHAR));
  std::memcpy(block, &bytes, sizeof bytes);
  auto* text = reinterpret_cast<BSTR>(block + sizeof bytes);
  std::memcpy(text, psz, (length + 1) * sizeof(WCHAR));
  return text;
}

void SysFreeString(BSTR bstrString) {
  // The pointer given to malloc lies 4 bytes before the text, so a BSTR must never go to free()
  // directly.
  if (bstrString != nullptr) std::free(reinterpret_cast<BYTE*>(bstrString) - sizeof(std::uint32_t));
}

UINT SysStringLen(BSTR pbstr) {
  if (pbstr == nullptr) return 0;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<BYTE*>(pbstr) - sizeof bytes, sizeof bytes);
  // The prefix counts bytes without the terminator: 6 gives 3 characters.
  return bytes / sizeof(WCHAR);
}

void VariantInit(VARIANT* pvarg) {
  if (pvarg == nullptr) return;
  // Overwrites without freeing anything, so a variant that already owns a string or array needs
  // VariantClear instead.
  std::memset(pvarg, 0, sizeof *pvarg);
  pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  if (pvarg->vt == VT_BSTR) {
    SysFreeString(pvarg->bstrVal);
  } else if ((pvarg->vt & VT_ARRAY) != 0) {
    SafeArrayDestroy(pvarg->parray);
  }
  // Back to VT_EMPTY, so clearing the same variant twice frees nothing twice.
  VariantInit(pvarg);
  return S_OK;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  const ULONG size = comElementSize(vt);
  if (size == 0) return nullptr;
  auto* array = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (array == nullptr) return nullptr;
  // An empty array still gets room for one element, so a null pointer can only mean no memory.
  // Zeroed elements are null strings or empty variants, so an array that was only partly filled
  // can be destroyed.
  array->pvData = std::calloc(cElements == 0 ? 1 : cElements, size);
  if (array->pvData == nullptr) {
    std::free(array);
    return nullptr;
  }
  array->cDims = 1;
  array->fFeatures = vt;
  array->cbElements = size;
  array->rgsabound[0] = {cElements, lLbound};
  return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (psa == nullptr) return S_OK;
  if (psa->cLocks != 0) return static_cast<HRESULT>(0x8002000D);  // DISP_E_ARRAYISLOCKED
  const ULONG count = psa->rgsabound[0].cElements;
  if (comArrayType(psa) == VT_VARIANT) {
    // Elements own their contents, and a variant may itself hold an array, which brings the call
    // back here.
    for (ULONG i = 0; i < count; ++i) VariantClear(static_cast<VARIANT*>(psa->pvData) + i);
  } else if (comArrayType(psa) == VT_BSTR) {
    for (ULONG i = 0; i < count; ++i) SysFreeString(static_cast<BSTR*>(psa->pvData)[i]);
  }
  std::free(psa->pvData);
  std::free(psa);
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
  // Every access needs its own SafeArrayUnaccessData; until the count is back at 0,
  // SafeArrayDestroy refuses the array.
  ++psa->cLocks;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

}  // namespace win

// The per-blob queries on the current blob list: its values, in centred coordinates with the
// offsets of the list's slot (not of the current one).
#include "vision/library/blobs.h"
#include "vision/library/pixora.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

// The blob and its list, or null when the library is closed, there is no list or the index
// is outside 1 ... count.
const BlobRecord* QueriedBlob(int index, const BlobList** list) {
  if (!State().initialised) return nullptr;
  *list = CurrentBlobList();
  return *list ? (*list)->Blob(index) : nullptr;
}

void Put(double* out, double value) {
  if (out) *out = value;
}

}  // namespace
}  // namespace pixora

extern "C" {

int RemoveAllBlobs() {
  if (!pixora::State().initialised) return 0;
  pixora::FreeBlobList();
  return 1;
}

int GetValueBlob(int index, double* x, double* y, double* area, double* contourCount, double* greyX,
                 double* greyY, double* greySum, double* meanGrey, double* backgroundMean) {
  using namespace pixora;
  const BlobList* list = nullptr;
  const BlobRecord* blob = QueriedBlob(index, &list);
  if (!blob) return 0;
  const VisionState& state = State();
  const ImageSlot& image = state.images[static_cast<size_t>(list->slot)];
  const auto centredX = [&](double c) { return c - state.halfWidth - image.xOffset; };
  const auto centredY = [&](double r) { return -(r - state.halfHeight + image.yOffset); };
  Put(x, centredX(blob->centroidX));
  Put(y, centredY(blob->centroidY));
  Put(area, blob->area);
  Put(contourCount, blob->contourCount);
  Put(greyX, centredX(blob->greyCentroidX));
  Put(greyY, centredY(blob->greyCentroidY));
  Put(greySum, static_cast<double>(blob->greySum));
  Put(meanGrey, blob->greyCount == 0 ? 0.0 : static_cast<double>(blob->greySum / blob->greyCount));
  // The mean grey of the scanned pixels outside this blob.
  const int64_t outside = list->regionPixelCount - int64_t{blob->greyCount};
  Put(backgroundMean,
      blob->greyCount != 0 && list->regionPixelCount != 0 && outside != 0
          ? static_cast<double>(list->regionGreySum - static_cast<int64_t>(blob->greySum)) /
                static_cast<double>(outside)
          : 0.0);
  return 1;
}

}  // extern "C"

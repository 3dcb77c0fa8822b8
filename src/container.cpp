#include "container.hpp"

#include <initializer_list>

#include "container_formats.hpp"
#include "container_read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

bool refusal(const container_plan& p) {
  return p.status != container_status::plain && p.status != container_status::fixed;
}

// |sum|'s one write (a sum over the whole file: a PE CheckSum, or a DFU
// suffix's CRC) updated for |other|'s writes too, which it covers as it
// covers the field; false when the two cannot go together (a write of one
// over the other's, or more writes than a plan holds).
bool compose(container_plan* sum, bool pe, const container_plan& other, const file_reader& file) {
  if (sum->count != 1 || sum->count + other.count > MAX_EXTRA_WRITES) return false;
  extra_write& s = sum->writes[0];
  for (std::size_t i = 0; i < other.count; ++i) {
    const extra_write& w = other.writes[i];
    if (overlaps(w.offset, static_cast<std::int64_t>(w.size), s.offset, static_cast<std::int64_t>(s.size)))
      return false;
    if (pe) {
      put_le32(s.bytes, updated_pe_checksum(le32(s.bytes), file.size, w.offset, w.old_bytes, w.bytes, w.size));
    } else {
      put_le32(s.bytes, updated_dfu_crc(le32(s.bytes), s.offset, w.offset, w.old_bytes, w.bytes, w.size));
    }
  }
  for (std::size_t i = 0; i < other.count; ++i) sum->writes[sum->count++] = other.writes[i];
  return true;
}

}  // namespace

container_plan plan_container_writes(const file_reader& file, std::int64_t field_offset,
                                     const unsigned char* old_field,
                                     const unsigned char* new_field,
                                     container_scratch* scratch, bool writes_wanted) {
  if (field_offset < 0 || field_offset > file.size - FIELD) return plain();
  container_plan plan = plain();
  if (plan_module_signature(file, field_offset, &plan)) return plan;
  // The formats known from the file's start: their magic numbers differ,
  // so one at most is the file's.
  container_plan front = plain();
  bool pe = false;
  (void)(plan_uimage(file, field_offset, old_field, new_field, &front) ||
         plan_fit(file, field_offset, old_field, new_field, writes_wanted ? scratch : nullptr, &front) ||
         plan_cab(file, field_offset, new_field, scratch, &front) ||
         plan_png(file, field_offset, old_field, new_field, &front) ||
         plan_cpio(file, field_offset, old_field, new_field, &front) ||
         plan_deb(file, field_offset, &front) ||
         (pe = plan_pe(file, field_offset, old_field, new_field, &front)) ||
         plan_macho(file, field_offset, new_field, scratch, &front));
  // Those known from its end, which may follow any of them: a ZIP archive
  // after a program (a self-extractor), a DFU suffix after an image or
  // after a ZIP archive.
  container_plan zip = plain(), dfu = plain();
  const bool suffixed = plan_dfu(file, field_offset, old_field, new_field, &dfu);
  // Before a DFU suffix, the file's content ends where the suffix starts:
  // a ZIP archive's end record is looked for there.
  file_reader content = file;
  if (suffixed && dfu.status == container_status::fixed) content.size -= DFU_SUFFIX_SIZE;
  (void)plan_zip(content, field_offset, old_field, new_field, &zip);
  for (const container_plan* p : {&front, &zip, &dfu})
    if (refusal(*p)) return *p;
  const bool has_front = front.status == container_status::fixed, has_zip = zip.status == container_status::fixed,
             has_dfu = dfu.status == container_status::fixed;
  // A field that two formats cover: a sum over the whole file (a PE
  // CheckSum, a DFU suffix's CRC) also covers the other's writes, and is
  // updated for them; two sums over each other (a DFU suffix after a PE
  // with a CheckSum), or an image's hash of a ZIP archive inside it, are
  // refused rather than half kept.
  const container_plan* const inner = has_zip ? &zip : &front;
  if (has_dfu && (has_front || has_zip)) {
    if ((has_front && pe) || (has_front && has_zip) || !compose(&dfu, false, *inner, file))
      return refused(container_status::unsupported);
    return dfu;
  }
  if (has_dfu) return dfu;
  if (has_front && has_zip) {
    if (!pe || !compose(&front, true, zip, file)) return refused(container_status::unsupported);
    return front;
  }
  if (has_zip) return zip;
  return front;
}

}  // namespace stamptag

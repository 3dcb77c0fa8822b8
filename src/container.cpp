#include "container.hpp"

#include "container_formats.hpp"
#include "container_read.hpp"

namespace stamptag {

using namespace container_read;

container_plan plan_container_writes(const file_reader& file, std::int64_t field_offset,
                                     const unsigned char* old_field,
                                     const unsigned char* new_field,
                                     container_scratch* scratch, bool writes_wanted) {
  container_plan plan = plain();
  if (field_offset < 0 || field_offset > file.size - FIELD) return plan;
  if (plan_module_signature(file, field_offset, &plan)) return plan;
  // A ZIP archive may follow a program (a self-extractor): a field outside
  // its entries is the program's, for the formats below.
  plan = plain();
  if (plan_zip(file, field_offset, old_field, new_field, &plan) && plan.status != container_status::plain)
    return plan;
  plan = plain();
  if (plan_uimage(file, field_offset, old_field, new_field, &plan)) return plan;
  plan = plain();
  if (plan_fit(file, field_offset, old_field, new_field, writes_wanted ? scratch : nullptr, &plan)) return plan;
  plan = plain();
  if (plan_cab(file, field_offset, new_field, scratch, &plan)) return plan;
  plan = plain();
  if (plan_png(file, field_offset, old_field, new_field, &plan)) return plan;
  plan = plain();
  if (plan_cpio(file, field_offset, old_field, new_field, &plan)) return plan;
  plan = plain();
  if (plan_deb(file, field_offset, &plan)) return plan;
  plan = plain();
  if (plan_dfu(file, field_offset, old_field, new_field, &plan)) return plan;
  plan = plain();
  if (plan_pe(file, field_offset, old_field, new_field, &plan)) return plan;
  plan = plain();
  if (plan_macho(file, field_offset, new_field, scratch, &plan)) return plan;
  return plain();
}

}  // namespace stamptag

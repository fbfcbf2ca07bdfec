/*
 * Turns the encoder's per-macroblock records into a count of moving macroblocks. do_md_init picks
 * the stream, has md_alloc build zeroed arrays for its picture size, then fills in the area mask
 * and thresholds. md_analyse needs that set-up first: it folds one frame's records into the model
 * and flags macroblocks from the averages, so a result depends on the earlier calls too. The frame
 * interval and alarm threshold are only computed here; md_analyse does not apply them.
 */
#include "media/motion.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "base/console.h"
#include "protocol/bytes.h"

namespace kiv::media {

namespace {

constexpr size_t kMbRecordSize = 64;
constexpr size_t kMbWordsOffset = 40;
constexpr uint32_t kTypeSkip = 5;
constexpr uint32_t kTypeSkip2 = 6;

// Bits above the low seven are dropped, so callers pass shifted words unmasked. 0x3F gives 63,
// 0x40 gives -64 and 0x7F gives -1.
int32_t sext7(uint32_t v) {
  v &= 0x7F;
  return (v & 0x40) ? int32_t(v) - 0x80 : int32_t(v);
}

// Masks of the macroblock rows made from the 16 rows of the area grid.
std::vector<uint32_t> mb_row_masks(const std::array<uint32_t, kMdAreaRows>& area, int mbh) {
  std::vector<uint32_t> rows;
  if (mbh > kMdAreaRows) {
    // Two more macroblock rows than area rows: the first and the last
    // area row are used twice.
    rows.push_back(area[0]);
    for (int r = 0; r < kMdAreaRows; ++r) rows.push_back(area[size_t(r)]);
    rows.push_back(area[kMdAreaRows - 1]);
  } else {
    for (int r = 0; r < 14; ++r) rows.push_back(area[size_t(r)]);
    // A 240-line picture has 15 macroblock rows and ends at this one, so area row 15 is merged in
    // here to keep its cells.
    rows.push_back(area[14] | area[15]);
    rows.push_back(area[15]);
  }
  return rows;
}

}  // namespace

std::array<uint32_t, kMdAreaRows> md_area_rows(const uint8_t area[64]) {
  std::array<uint32_t, kMdAreaRows> rows{};
  for (int r = 0; r < kMdAreaRows; ++r) rows[size_t(r)] = proto::get_le32(area + 4 * r);
  return rows;
}

int try_select_md_stream(const md_stream_info streams[2]) {
  int s = 0;
  const bool cif0 = streams[0].resolution == 1, cif1 = streams[1].resolution == 1;
  if (cif0 && cif1)
    s = streams[1].frame_rate > streams[0].frame_rate ? 1 : 0;
  else if (cif1)
    s = 1;
  con_printf("in try_select_md_stream, intend stream = %d\n", s);
  return s;
}

int md_alloc(md_param_t* param, md_result_t* result, md_model_t* model, int mbw, int mbh) {
  if (!param || !result || !model || mbw < 0 || mbh < 0) return -1;
  const size_t n = size_t(mbw) * size_t(mbh);
  try {
    param->area.assign(n, 0);
    param->mb_th.assign(n, 0);
    result->count = 0;
    result->flag.assign(n, 0);
    *model = md_model_t{};
    model->mbw = mbw;
    model->mbh = mbh;
    model->avg.assign(n * 4, 0);
    model->motion.assign(n, 0);
    model->static_cnt.assign(n, 0);
    model->static_flag.assign(n, 0);
  } catch (const std::bad_alloc&) {
    // A failure halfway leaves some arrays sized and others not, so all three structures are
    // emptied together.
    md_free(param, result, model);
    return -1;
  }
  return 0;
}

void md_free(md_param_t* param, md_result_t* result, md_model_t* model) {
  if (param) {
    param->area = {};
    param->mb_th = {};
  }
  if (result) *result = md_result_t{};
  if (model) *model = md_model_t{};
}

// Sensitivity and area stay, so do_md_init can set the channel up again from them.
void md_release(md_state_t* md) {
  if (!md) return;
  md_free(&md->param, &md->result, &md->model);
  md->stream = -1;
}

int do_md_init(md_state_t* md, const md_stream_info streams[2]) {
  if (!md || !streams) return -1;
  md->stream = try_select_md_stream(streams);
  const md_stream_info& s = streams[md->stream];
  md->frame_count = 0;
  // Rates below 50 give 1, every frame; 50 gives 2.
  md->interval = std::max(1, s.frame_rate / 25);
  // Rounded up to whole macroblocks: 352 x 288 gives 22 x 18, 352 x 240 gives 22 x 15.
  const int mbw = std::max(0, (s.width + 15) / 16), mbh = std::max(0, (s.height + 15) / 16);
  con_printf("do_md_init stream=%d, mbw=%d, mbh=%d\n", md->stream, mbw, mbh);
  if (md_alloc(&md->param, &md->result, &md->model, mbw, mbh) != 0) {
    con_printf("favc_motion_info_init error\n");
    return -1;
  }
  const std::vector<uint32_t> rows = mb_row_masks(md->area, mbh);
  int inside = 0;
  for (int r = 0; r < mbh; ++r) {
    for (int c = 0; c < mbw; ++c) {
      // Macroblocks beyond the grid count as outside. The column test must precede the shift, as
      // shifting a 32-bit mask by 32 or more is undefined.
      const bool in = r < int(rows.size()) && c < kMdAreaColumns && (rows[size_t(r)] >> c) & 1u;
      md->param.area[size_t(r) * size_t(mbw) + size_t(c)] = in ? 1 : 0;
      inside += in ? 1 : 0;
    }
  }
  md->cells_inside = inside;
  const int sens = std::clamp(md->sensitivity, 0, kMdSensitivities - 1);
  std::fill(md->param.mb_th.begin(), md->param.mb_th.end(), kMdCellThreshold[size_t(sens)]);
  md->param.brightness_check = 1;
  md->param.static_th = 2;
  md->param.bright_jump_th = 200;
  md->param.weight = 2;
  // The shift is 7, 6, 5, 3, 2 for sensitivity 0 to 4. With 396 macroblocks inside, the alarm
  // threshold is 3, 6, 12, 49 or 99. The minimum of 1 keeps an empty area from giving a threshold
  // that a count of 0 would reach.
  const int k = sens <= 2 ? 7 - sens : 6 - sens;
  md->alarm_th = std::max(1, inside >> k);
  con_printf("sensitive = %d,  alarm_th= %d, mb_cell_th = %d\n", sens, md->alarm_th,
             int(kMdCellThreshold[size_t(sens)]));
  return 0;
}

int md_analyse(const uint8_t* mb_info, size_t size, const md_param_t* param, md_result_t* result, md_model_t* model) {
  if (!mb_info || !param || !result || !model) return -1;
  const int mbw = model->mbw, mbh = model->mbh;
  const size_t n = size_t(mbw) * size_t(mbh);
  if (size < n * kMbRecordSize || param->area.size() < n || param->mb_th.size() < n || result->flag.size() < n ||
      model->avg.size() < 4 * n)
    return -1;
  // Averaging weight of the old value against the new one.
  const int32_t w = param->weight, div = param->weight + 1;
  for (int r = 0; r + 1 < mbh; ++r) {  // the last row is not analysed
    for (int c = 0; c < mbw; ++c) {
      const size_t m = size_t(r) * size_t(mbw) + size_t(c);
      const uint8_t* rec = mb_info + m * kMbRecordSize + kMbWordsOffset;
      const uint32_t w0 = proto::get_le32(rec), w1 = proto::get_le32(rec + 4);
      const int32_t comp[4] = {sext7(w0), sext7(w0 >> 8), sext7(w1), sext7(w1 >> 8)};
      const int32_t level = int32_t(((w1 >> 20) & 0xFF) * 256 + ((w0 >> 20) & 0xFF));
      const int32_t energy = comp[0] * comp[0] + comp[1] * comp[1] + comp[2] * comp[2] + comp[3] * comp[3];
      const uint32_t type = w0 >> 28;
      int32_t* avg = &model->avg[4 * m];
      if (type != kTypeSkip && type != kTypeSkip2) {
        // With weight 2, a steady component of 12 moves the average 0, 4, 6, 8: one odd vector is
        // damped, a lasting one builds up.
        for (int i = 0; i < 4; ++i) avg[i] = (comp[i] + w * avg[i]) / div;
        model->static_cnt[m] = 0;
        // Only coded macroblocks with zero components and a nonzero level teach the scene level, a
        // quarter at a time: from 0, a level of 400 gives 100, then 175.
        if (energy == 0 && level != 0) model->scene_level = (level + 3 * model->scene_level) / 4;
      } else {
        // A skipped macroblock counts as zero movement, so its average decays: 12, 8, 5, 3, 2, 1,
        // 0.
        for (int i = 0; i < 4; ++i) avg[i] = w * avg[i] / div;
        ++model->static_cnt[m];
      }
      const int32_t th = param->mb_th[m];
      // Both component pairs must exceed the threshold in squared length: at 7, averages of (2, 2)
      // pass with 8 and (2, 1) fail with 5.
      model->motion[m] = (th < avg[0] * avg[0] + avg[1] * avg[1] && th < avg[2] * avg[2] + avg[3] * avg[3]) ? 1 : 0;
      model->level_th = model->scene_level + kMdLevelMargin;
      model->static_flag[m] = (model->static_cnt[m] >= uint32_t(param->static_th) && level >= model->level_th) ? 2 : 0;
      if (level < model->level_th) model->motion[m] = 0;
    }
  }
  // Cleared before the early returns below, which leave the flags of the previous analysis in
  // place.
  result->count = 0;
  if (param->brightness_check) {
    if (std::abs(model->scene_level - model->prev_level) > param->bright_jump_th) {
      // The light changed: no result now nor at the next analysis.
      model->skip = 1;
      model->prev_level = model->scene_level;
      return 0;
    }
    // The reference moves halfway to the scene level, so slow drift is followed without reaching
    // the jump limit: 100 against 180 becomes 140.
    model->prev_level = (model->scene_level + model->prev_level) / 2;
    if (model->skip) {
      model->skip = 0;
      return 0;
    }
  }
  for (int r = 0; r + 1 < mbh; ++r) {
    for (int c = 0; c < mbw; ++c) {
      const size_t m = size_t(r) * size_t(mbw) + size_t(c);
      // The area is applied only here, so macroblocks outside it still feed the scene level.
      const bool moving = (model->motion[m] || model->static_flag[m]) && param->area[m];
      result->flag[m] = moving ? 1 : 0;
      result->count += moving ? 1 : 0;
    }
  }
  return 0;
}

}  // namespace kiv::media

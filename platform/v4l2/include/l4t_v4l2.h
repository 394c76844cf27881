// Jetson-only pixel formats and codec controls, in our own names, beside the standard ones of
// linux/videodev2.h. Values are the Jetson driver's.
#pragma once

#include <linux/videodev2.h>

// 10-bit 4:2:0 in two planes: 16-bit luma samples, then interleaved 16-bit chroma pairs.
#define L4T_PIX_FMT_P010M v4l2_fourcc('P', 'M', '1', '0')
// The Jetson codecs name HEVC by this code instead of the standard 'HEVC'.
#define L4T_PIX_FMT_H265 v4l2_fourcc('H', '2', '6', '5')

// The driver's own controls in the MPEG class, at V4L2_CID_MPEG_BASE + 513 and up.
#define L4T_CID(n) (V4L2_CID_MPEG_BASE + (n))
#define L4T_CID_H265_PROFILE L4T_CID(513)
#define L4T_CID_IDR_INTERVAL L4T_CID(514)
#define L4T_CID_FRAME_INPUT_MODE L4T_CID(515)
#define L4T_CID_DISABLE_DPB L4T_CID(516)
#define L4T_CID_ERROR_REPORTING L4T_CID(517)
#define L4T_CID_SKIP_FRAMES L4T_CID(518)
#define L4T_CID_TEMPORAL_TRADEOFF L4T_CID(528)
#define L4T_CID_VIRTUAL_BUFFER_SIZE L4T_CID(531)
#define L4T_CID_NUM_REFS L4T_CID(532)
#define L4T_CID_NUM_BFRAMES L4T_CID(534)
#define L4T_CID_SPS_PPS_AT_IDR L4T_CID(535)
#define L4T_CID_QP_RANGE L4T_CID(539)
#define L4T_CID_HW_PRESET L4T_CID(540)
#define L4T_CID_ENABLE_VUI L4T_CID(546)
#define L4T_CID_ENABLE_AUD L4T_CID(547)
#define L4T_CID_EXT_COLORFORMAT L4T_CID(548)
#define L4T_CID_POLL_INTERRUPT L4T_CID(551)
#define L4T_CID_TWO_PASS_CBR L4T_CID(552)
#define L4T_CID_MAX_PERFORMANCE L4T_CID(554)
#define L4T_CID_DROP_FRAME_INTERVAL L4T_CID(559)
// Force frame type (the MFC51 control the Jetson encoder takes as "force IDR").
#define L4T_CID_FORCE_IDR 0x991103u

// Device nodes of the Jetson codecs.
#define L4T_DECODER_DEVICE "/dev/nvhost-nvdec"
#define L4T_ENCODER_DEVICE "/dev/nvhost-msenc"

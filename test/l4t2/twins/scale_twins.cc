// CPU twins of the compositor's scale.cu, run by the CUDA stand-in.
#include "cuegl_twin_prelude.h"

#include "scale.cu"

TC_TWIN(surf_fill_yuv420p);
TC_TWIN(surf_fill_nv12);
TC_TWIN(surf_fill_p016);
TC_TWIN(surf_copy_nv12);
TC_TWIN(surf_copy_p016);
TC_TWIN(surf_copy_nv12_yuv420p);
TC_TWIN(surf_copy_nv12_yuv420p10bit);
TC_TWIN(surf_copy_p016_nv12);
TC_TWIN(surf_copy_nv12_p016);
TC_TWIN(surf_resize_nv12);
TC_TWIN(surf_resize_p016);
TC_TWIN(surf_resize_nv12_yuv420p);
TC_TWIN(surf_resize_nv12_yuv420p10bit);
TC_TWIN(surf_resize_p016_nv12);
TC_TWIN(surf_resize_nv12_p016);

%% Drawing glyphs and masks on I420 pictures held in host binaries. The functions write into
%% the binary itself, so every test draws on a fresh binary made at run time (never a literal).
-module(draw_tests).
-include_lib("eunit/include/eunit.hrl").

%% A fresh picture of Size bytes, every byte Fill.
blank(Size, Fill) -> binary:copy(<<Fill>>, Size).

%% An expected luma plane: Fun(Col, Row) gives each byte.
plane(W, H, Fun) -> << <<(Fun(C, R))>> || R <- lists:seq(0, H - 1), C <- lists:seq(0, W - 1) >>.

in_box(C, R, {X, Y, W, H}) -> C >= X andalso C < X + W andalso R >= Y andalso R < Y + H.

%% Expected I420 picture after a mask: luma Luma in LumaBox, 127 in ChromaBox of U and V,
%% Bg everywhere else.
i420(W, H, Bg, Luma, LumaBox, ChromaBox) ->
    Y = plane(W, H, fun(C, R) -> pick(in_box(C, R, LumaBox), Luma, Bg) end),
    UV = plane(W div 2, H div 2, fun(C, R) -> pick(in_box(C, R, ChromaBox), 127, Bg) end),
    <<Y/binary, UV/binary, UV/binary>>.

pick(true, A, _) -> A;
pick(false, _, B) -> B.

i420_size(W, H) -> W * H + 2 * (W div 2) * (H div 2).

%% --- glyphs -----------------------------------------------------------------------------

white_glyph_draws_square_test() ->
    F = blank(64 * 16, 0),
    ?assertEqual(ok, avcodec:draw_char0_nif(F, 3, 2, 64, 16, blank(64, 255))),
    ?assertEqual(plane(64, 16, fun(C, R) -> pick(in_box(C, R, {3, 2, 8, 8}), 255, 0) end), F).

zero_glyph_leaves_picture_test() ->
    F = blank(64 * 16, 77),
    ?assertEqual(ok, avcodec:draw_char0_nif(F, 5, 1, 64, 16, blank(64, 0))),
    ?assertEqual(blank(64 * 16, 77), F).

%% Byte k of row r lands in column k of row r and is ORed with what is there.
glyph_bytes_are_ored_in_place_test() ->
    Glyph = << <<(R * 8 + K)>> || R <- lists:seq(0, 7), K <- lists:seq(0, 7) >>,
    F = blank(32 * 8, 16#40),
    ok = avcodec:draw_char0_nif(F, 8, 0, 32, 8, Glyph),
    ?assertEqual(plane(32, 8, fun(C, R) when C >= 8, C < 16 -> 16#40 bor (R * 8 + C - 8);
                                 (_, _) -> 16#40
                              end), F).

%% Rows advance in whole 8-byte words: with stride 12, row r starts 8 * floor(12r / 8) bytes on.
glyph_rows_with_stride_not_multiple_of_8_test() ->
    F = blank(96, 0),
    ok = avcodec:draw_char0_nif(F, 0, 0, 12, 8, blank(64, 1)),
    Starts = [8 * ((12 * R) div 8) || R <- lists:seq(0, 7)],
    ?assertEqual([0, 8, 24, 32, 48, 56, 72, 80], Starts),
    Expected = << <<(pick(lists:any(fun(S) -> I >= S andalso I < S + 8 end, Starts), 1, 0))>>
                  || I <- lists:seq(0, 95) >>,
    ?assertEqual(Expected, F).

glyph_argument_errors_test_() ->
    G = blank(64, 255),
    F = blank(64 * 8, 0),
    Cases = [{'1_arg_must_be_binary', [foo, 0, 0, 64, 8, G]},
             {'2_arg_must_be_int', [F, 1.0, 0, 64, 8, G]},
             {'3_arg_must_be_int', [F, 0, a, 64, 8, G]},
             {'4_arg_must_be_int', [F, 0, 0, 1 bsl 40, 8, G]},
             {'5_arg_must_be_int', [F, 0, 0, 64, "8", G]},
             {'6_arg_must_be_binary', [F, 0, 0, 64, 8, [G]]},
             {'6_arg_must_have_size_8x8_bytes', [F, 0, 0, 64, 8, blank(63, 255)]},
             {'6_arg_must_have_size_8x8_bytes', [F, 0, 0, 64, 8, blank(65, 255)]}],
    [?_assertEqual({error, R}, apply(avcodec, draw_char0_nif, A)) || {R, A} <- Cases].

%% A glyph that would reach past either end of the binary is refused and nothing is written.
glyph_outside_frame_is_refused_test_() ->
    Size = 64 * 8,
    Cases = [{last_byte_one_short, 56, 0, 64, Size - 1},
             {right_of_last_byte, 57, 7, 64, Size},
             {negative_origin, -1, 0, 64, Size},
             {negative_row, 0, -1, 64, Size},
             {stride_overflows_32_bits, 0, 0, 16#7fffffff, Size},
             {negative_stride, 0, 7, -64, Size}],
    [{atom_to_list(Name),
      fun() ->
          F = blank(BinSize, 0),
          ?assertEqual({error, glyph_outside_frame}, avcodec:draw_char0_nif(F, X, Y, Stride, 8, blank(64, 255))),
          ?assertEqual(blank(BinSize, 0), F)
      end} || {Name, X, Y, Stride, BinSize} <- Cases].

glyph_at_the_last_bytes_fits_test() ->
    F = blank(64 * 8, 0),
    ?assertEqual(ok, avcodec:draw_char0_nif(F, 56, 0, 64, 8, blank(64, 255))),
    ?assertEqual(255, binary:last(F)).

%% --- masks ------------------------------------------------------------------------------

mask_test_() ->
    %% {Name, {X, Y, W, H}, Luma, expected luma box, expected chroma box}
    Cases = [{box_in_the_middle, {16, 16, 8, 8}, 300, {16, 16, 8, 8}, {8, 8, 4, 4}},
             {negative_x_moves_box_to_edge, {-4, 0, 10, 4}, 200, {0, 0, 10, 4}, {0, 0, 5, 2}},
             {right_edge_leaves_last_column, {60, 0, 4, 4}, 9, {60, 0, 3, 4}, {30, 0, 1, 2}},
             {bottom_edge_leaves_last_row, {0, 60, 4, 10}, 9, {0, 60, 4, 3}, {0, 30, 2, 1}},
             {odd_origin_rounds_chroma_down, {3, 5, 5, 3}, -1, {3, 5, 5, 3}, {1, 2, 2, 1}},
             {x_at_width_draws_nothing, {64, 0, 4, 4}, 9, {0, 0, 0, 0}, {0, 0, 0, 0}},
             {x_beyond_width_draws_nothing, {100, 0, 4, 4}, 9, {0, 0, 0, 0}, {0, 0, 0, 0}},
             {empty_box_draws_nothing, {8, 8, 0, 4}, 9, {0, 0, 0, 0}, {0, 0, 0, 0}},
             {huge_box_is_trimmed, {0, 0, 16#7fffffff, 16#7fffffff}, 1, {0, 0, 63, 63}, {0, 0, 31, 31}}],
    [{atom_to_list(Name),
      fun() ->
          F = blank(i420_size(64, 64), 0),
          ?assertEqual(ok, avcodec:draw_mask0_nif(F, X, Y, W, H, 64, 64, Luma)),
          ?assertEqual(i420(64, 64, 0, Luma band 255, LumaBox, ChromaBox), F)
      end} || {Name, {X, Y, W, H}, Luma, LumaBox, ChromaBox} <- Cases].

%% Luma 300 is written as its low 8 bits.
mask_writes_low_byte_of_luma_test() ->
    F = blank(i420_size(64, 64), 0),
    ok = avcodec:draw_mask0_nif(F, 16, 16, 8, 8, 64, 64, 300),
    ?assertEqual(44, binary:at(F, 16 * 64 + 16)).

mask_argument_errors_test_() ->
    F = blank(i420_size(16, 16), 0),
    Good = [F, 0, 0, 4, 4, 16, 16, 0],
    Bad = [foo, x, x, x, x, x, x, x],
    Reasons = ['1_arg_must_be_binary' | [list_to_atom(integer_to_list(N) ++ "_arg_must_be_int")
                                         || N <- lists:seq(2, 8)]],
    [?_assertEqual({error, R},
                   apply(avcodec, draw_mask0_nif,
                         lists:sublist(Good, N - 1) ++ [lists:nth(N, Bad)] ++ lists:nthtail(N, Good)))
     || {N, R} <- lists:zip(lists:seq(1, 8), Reasons)].

%% A picture geometry the binary cannot hold is refused before anything is written.
mask_on_too_small_binary_is_refused_test_() ->
    Cases = [{one_byte_short, i420_size(64, 64) - 1, 64, 64},
             {luma_plane_only, 64 * 64, 64, 64},
             {area_overflows_32_bits, 4096, 65536, 65536}],
    [{atom_to_list(Name),
      fun() ->
          F = blank(Size, 0),
          ?assertEqual({error, frame_smaller_than_picture},
                       avcodec:draw_mask0_nif(F, 0, 0, 8, 8, Width, Height, 255)),
          ?assertEqual(blank(Size, 0), F)
      end} || {Name, Size, Width, Height} <- Cases].

%% The picture may sit at the start of a larger binary; bytes behind it are never touched.
mask_leaves_bytes_behind_picture_test() ->
    F = blank(i420_size(16, 16) + 8, 0),
    ok = avcodec:draw_mask0_nif(F, 0, 0, 100, 100, 16, 16, 255),
    ?assertEqual(blank(8, 0), binary:part(F, i420_size(16, 16), 8)).

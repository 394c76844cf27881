%% Module "avcodec" given arguments of the wrong kind, handles of its other resource types and
%% handles whose worker close0_nif stopped: every call answers badarg or its error term, in time.
-module(avcodec_badarg_tests).
-include_lib("eunit/include/eunit.hrl").

-import(encode_helpers, [await/1]).

-define(PIC, binary:copy(<<16>>, 6144)).

video_opts() ->
    #{codec => h264, size => #{width => 64, height => 64}, filter_spec => <<"null">>, b => 300000,
      fps => #{num => 25, den => 1}, preset => <<"ultrafast">>}.

audio_opts() ->
    #{codec => mp2, input_channels => 2, input_sample_rate => 48000, input_sample_fmt => s16, channels => 2,
      sample_rate => 48000, filter_spec => <<"anull">>}.

split_opts(Decoder) ->
    #{filter => <<"channelsplit=channel_layout=stereo[out0][out1]">>, channels => 2, sample_rate => 48000,
      sample_fmt => <<"s16">>, decoder => Decoder}.

ok(Tuple) -> element(tuple_size(Tuple), Tuple).

closed(Handle) ->
    ok = avcodec:close0_nif(Handle),
    Handle.

%% One of each resource type, made in the test's own process, and each worker type closed.
setup() ->
    {ok, Dec} = avcodec:init_decoder0_nif(<<>>, h264, #{}),
    {ok, ADec} = avcodec:init_decoder0_nif(<<2>>, pcm_alaw, #{}),
    Enc = ok(avcodec:init_encoder0_nif(libx264, video_opts())),
    AEnc = ok(avcodec:init_encoder0_nif(mp2, audio_opts())),
    {ok, Split} = avcodec:init_asplitter0_nif(split_opts(ADec)),
    #{dec => Dec, adec => ADec, enc => Enc, aenc => AEnc, split => Split, vframe => video_frame(),
      aframe => audio_frame(),
      closed_dec => closed(ok(avcodec:init_decoder0_nif(<<>>, h264, #{}))),
      closed_enc => closed(ok(avcodec:init_encoder0_nif(libx264, video_opts()))),
      closed_aenc => closed(ok(avcodec:init_encoder0_nif(mp2, audio_opts()))),
      closed_split => closed(ok(avcodec:init_asplitter0_nif(split_opts(ADec))))}.

%% Zero-copy handles of a decoded picture and of decoded samples.
video_frame() ->
    {ok, Config, E} = avcodec:init_encoder0_nif(libx264, video_opts()),
    {ok, P, _} = await(avcodec:encode0_nif(E, ?PIC, 0, 0, true, <<>>)),
    {ok, Rest} = avcodec:flush_encoder0_nif(E),
    {ok, D} = avcodec:init_decoder0_nif(Config, h264, #{zerocopy => true, dthreads => 1}),
    Frames = lists:append([element(2, await(avcodec:decode0_nif(D, Data, Dts, Pts)))
                           || {ok, _, Dts, Pts, _, Data} <- P ++ Rest])
        ++ element(2, await(avcodec:decode0_nif(D, <<>>, 0, 0))),
    [{yuv, Handle, _, _, 64, 64} | _] = Frames,
    Handle.

audio_frame() ->
    {ok, D} = avcodec:init_decoder0_nif(<<2>>, pcm_alaw, #{zerocopy => true}),
    {ok, [{pcm, Handle, _}]} = await(avcodec:decode0_nif(D, binary:copy(<<16#d5>>, 320), 0, 0)),
    Handle.

fx(Names) -> [{fixture, N} || N <- Names].

any() -> {all_but, []}.
not_int() -> tc_badarg:values({all_but, [int]}) ++ [1 bsl 64, -(1 bsl 64)].
not_int32() -> tc_badarg:values({all_but, [int]}) ++ [1 bsl 32, 1 bsl 64, -(1 bsl 31) - 1].
err(Reason) -> {reply, {error, Reason}}.
task_error(Reason) -> {task, {error, Reason}}.

call(F) -> fun(Args) -> apply(avcodec, F, Args) end.

rows() ->
    V = video_opts(),
    [{"set_loglevel0", call(set_loglevel0), [info], [{0, any(), badarg}]},
     {"enable_ffmpeg_logs0", call(enable_ffmpeg_logs0), [false], [{0, any(), badarg}]},
     {"set_logger_pid0", call(set_logger_pid0), [self()], [{0, {all_but, [pid]}, badarg}]},
     {"close0_nif", call(close0_nif), [x], [{0, any() , {reply, false}}, {0, fx([vframe, aframe]), {reply, false}}]},

     {"init_decoder0_nif", call(init_decoder0_nif), [<<>>, h264, #{}],
      [{0, {all_but, [binary]}, {reply_of, fun(X) -> {bad_option, config, X} end}},
       {1, any(), {reply_of, fun(X) -> {bad_option, codec, X} end}},
       {2, {all_but, [map]}, {reply_of, fun(X) -> {bad_option, bad_map, X} end}},
       {2, [#{dthreads => X} || X <- [foo, 1.5, 1 bsl 32, <<"4">>, 65]], refused},
       {2, [#{filter => X, pix_fmt => X, sample_fmt => X, channels => X, zerocopy => X}
            || X <- [7, 1.5, [1 | 2], #{}, <<1, 2, 3>>, -1]], survives}]},

     {"init_encoder0_nif", call(init_encoder0_nif), [libx264, V],
      [{0, any(), {reply_of, fun(X) -> {bad_option, codec, X} end}},
       {1, {all_but, [map]}, err(bad_map_opts)},
       {1, [#{}, V#{b => foo}, V#{b => 1.5}, V#{size => 5}, V#{size => #{width => -64, height => 64}},
            V#{size => #{width => 1 bsl 40, height => 64}}, V#{size => #{width => 64, height => 0}},
            V#{fps => #{num => 0, den => 1}}, V#{fps => #{num => 25, den => 1.0}}, V#{fps => [1 | 2]},
            V#{filter_spec => 7.5}, V#{filter_spec => #{}}, V#{filter_spec => <<1, 2, 3>>},
            V#{qp_range => #{qpmini => foo}}, V#{extra => #{threads => -1}},
            V#{input_pix_fmt => bogus}, V#{input_pix_fmt => 1.5},
            V#{size => #{width => 64, height => 64, in_width => -5, in_height => 64}},
            V#{size => #{width => 64, height => 64, sar => {1, 0}, in_sar => {16}}},
            V#{size => #{width => 64, height => 64, strategy => 1}}], refused},
       %% a dictionary's failure is its pair
       {1, [V#{extra => #{preset => {1}}}], {reply, {preset, {1}}}},
       {1, [V#{bframes => -5, gop => -1, refs => 1 bsl 30, subme => -1, interlace => 3, open_gop => x,
               level => [1 | 2], profile => 1.5, preset => #{}}], survives}]},
     {"init_encoder0_nif/3", call(init_encoder0_nif), [libx264, V, undefined],
      [{2, [foo, -1, 1.5, <<>>, [1 | 2], #{}, self()], {reply_of, fun(X) -> {bad_option, decoder, X} end}},
       {2, fx([enc, split, vframe]), {reply_of, fun(X) -> {bad_option, decoder, X} end}},
       {2, fx([closed_dec]), survives}]},
     {"init_encoder0_nif audio", call(init_encoder0_nif), [mp2, audio_opts()],
      [{1, {all_but, [map]}, err(bad_map_opts)},
       {1, [#{}, (audio_opts())#{input_channels => -2}, (audio_opts())#{channels => 1 bsl 40},
            (audio_opts())#{input_sample_rate => foo}, (audio_opts())#{input_sample_fmt => bogus},
            (audio_opts())#{input_channel_layout => <<"nolayout">>}, (audio_opts())#{filter_spec => <<"nosuchfilter">>}],
        refused},
       {1, [(audio_opts())#{input_sample_rate => -1}, (audio_opts())#{sample_rate => 0},
            (audio_opts())#{input_channels => 1 bsl 20}, (audio_opts())#{input_sample_fmt => s64p}], survives}]},
     {"init_asplitter0_nif", call(init_asplitter0_nif), [split_opts({fixture, adec})],
      [{0, {all_but, [map]}, {reply, {error, {bad_map, 980}}}},
       {0, [#{}, #{filter => 7, channels => foo}, #{filter => <<"anull">>, channels => -1, sample_rate => 48000,
                                                    sample_fmt => <<"s16">>, decoder => foo}], refused}]},

     {"decode0_nif", call(decode0_nif), [{fixture, dec}, <<>>, 0, 0],
      [{0, any(), err(arg_0_must_be_decoder)},
       {0, fx([enc, split, vframe, aframe]), err(arg_0_must_be_decoder)},
       {0, fx([closed_dec]), refused},
       {1, {all_but, [binary]}, err(arg_1_must_be_binary)},
       {1, [<<1, 2, 3>>, <<0, 0, 0, 255, 1>>, binary:copy(<<255>>, 64)] ++ fx([vframe]), survives},
       {2, not_int(), task_error(arg_2_must_be_int_dts)},
       {3, not_int(), task_error(arg_3_must_be_int_pts)}]},
     {"decode0_nif audio", call(decode0_nif), [{fixture, adec}, <<>>, 0, 0],
      [{1, {all_but, [binary]}, err(arg_1_must_be_binary)},
       {1, [<<1, 2, 3>>, <<1>>], survives},
       {2, not_int(), task_error(arg_2_must_be_int_dts)}]},

     {"encode0_nif", call(encode0_nif), [{fixture, enc}, ?PIC, 0, 0, false, <<>>],
      [{0, any(), badarg},
       {0, fx([dec, split, vframe, aframe]), badarg},
       {0, fx([closed_enc]), refused},
       {1, {all_but, [binary]}, task_error(arg_1_must_be_binary)},
       {1, [<<>>, <<1, 2, 3>>, binary:copy(<<1>>, 6143)], task_error(bad_yuv)},
       {1, fx([aframe]), task_error(arg_1_must_be_binary)},
       {2, not_int(), task_error(arg_2_must_be_pts)},
       {3, any(), survives},
       {4, tc_badarg:values({all_but, [atom]}) ++ [foo, undefined], task_error(arg_4_must_be_bool)},
       {5, {all_but, [binary]}, task_error(arg_5_must_be_bin)}]},
     {"encode0_nif audio", call(encode0_nif), [{fixture, aenc}, binary:copy(<<0>>, 4608), 0, 0, false, <<>>],
      [{1, {all_but, [binary]}, task_error(arg_1_must_be_binary)},
       {1, [<<>>, <<1, 2, 3>>] ++ fx([vframe]), survives},
       {2, not_int(), task_error(arg_2_must_be_pts)}]},
     {"flush_encoder0_nif", call(flush_encoder0_nif), [{fixture, enc}],
      [{0, any(), err(arg_0_must_be_encoder)},
       {0, fx([dec, split, vframe, aframe]), err(arg_0_must_be_encoder)},
       {0, fx([closed_enc, closed_aenc]), survives}]},

     {"asplit0_nif", call(asplit0_nif), [{fixture, split}, binary:copy(<<0>>, 4), 0],
      [{0, any(), badarg},
       {0, fx([dec, enc, vframe, aframe]), badarg},
       {0, fx([closed_split]), refused},
       {1, {all_but, [binary]}, {task, {error, {arg_1_must_be_binary, 894}}}},
       {1, [<<>>, <<1, 2, 3>>] ++ fx([vframe]), survives},
       {2, not_int(), {task, {error, {arg_2_must_be_pts, 927}}}}]},

     {"draw_char0_nif", call(draw_char0_nif), [?PIC, 0, 0, 64, 8, binary:copy(<<255>>, 64)],
      [{0, {all_but, [binary]}, err('1_arg_must_be_binary')},
       {0, [<<>>, <<1, 2, 3>>], survives},
       {1, not_int(), err('2_arg_must_be_int')},
       {2, not_int(), err('3_arg_must_be_int')},
       {3, not_int(), err('4_arg_must_be_int')},
       {4, not_int(), err('5_arg_must_be_int')},
       {1, [-1, -8, 60, 64, 1 bsl 31 - 1, -(1 bsl 31)], survives},
       {2, [-1, 60, 64, 1 bsl 31 - 1, -(1 bsl 31)], survives},
       {3, [0, -64, 1, 1 bsl 31 - 1, -(1 bsl 31)], survives},
       {5, {all_but, [binary]}, err('6_arg_must_be_binary')},
       {5, [<<>>, <<1, 2, 3>>, binary:copy(<<1>>, 65)], err('6_arg_must_have_size_8x8_bytes')}]},
     {"draw_mask0_nif", call(draw_mask0_nif), [?PIC, 0, 0, 8, 8, 64, 64, 235],
      [{0, {all_but, [binary]}, err('1_arg_must_be_binary')},
       {0, [<<>>, <<1, 2, 3>>, binary:copy(<<1>>, 6143)], survives}
       | [{P, not_int(), err(list_to_atom(integer_to_list(P + 1) ++ "_arg_must_be_int"))} || P <- lists:seq(1, 7)]
       ++ [{P, [-1, -64, 0, 63, 64, 65, 1 bsl 31 - 1, -(1 bsl 31)], survives} || P <- lists:seq(1, 6)]]},

     {"set_logo_bin0", call(set_logo_bin0), [{fixture, enc}, 0, <<>>, <<"[in][logo]overlay">>, <<>>, <<>>],
      [{0, any(), err(arg_0_must_be_encoder)},
       {0, fx([dec, aenc, split, vframe]), err(arg_0_must_be_encoder)},
       {0, fx([closed_enc]), survives},
       {1, not_int32(), err(arg_1_must_int)},
       {2, {all_but, [binary]}, err(arg_2_must_bin)},
       {2, [<<1, 2, 3>>, <<137, "PNG", 13, 10, 26, 10>>], {reply, {{error, load_image_bin}, [], []}}},
       {3, {all_but, [binary]}, err(arg_3_must_bin)},
       {4, {all_but, [binary]}, err(arg_4_must_bin)},
       {5, {all_but, [binary]}, err(arg_5_must_bin)}]},
     {"remove_logo_bin0", call(remove_logo_bin0), [{fixture, enc}, 0, <<"null">>, <<>>, <<>>],
      [{0, any(), err(arg_0_must_be_encoder)},
       {0, fx([dec, aenc, split, vframe]), err(arg_0_must_be_encoder)},
       {0, fx([closed_enc]), survives},
       {1, not_int32(), err(arg_1_must_int)},
       {1, [-1, 1 bsl 31 - 1], survives},
       {2, {all_but, [binary]}, err(arg_3_must_bin)},
       {2, [<<1, 2, 3>>, <<>>, binary:copy(<<"a">>, 5000)], survives},
       {3, {all_but, [binary]}, err(arg_4_must_bin)},
       {3, [<<1, 2, 3>>, binary:copy(<<"a">>, 5000)], survives},
       {4, {all_but, [binary]}, err(arg_5_must_bin)}]},
     {"set_burn0", call(set_burn0), [{fixture, enc}, <<"null">>],
      [{0, any(), err(arg_0_must_be_encoder)},
       {0, fx([dec, aenc, split, vframe]), err(arg_0_must_be_encoder)},
       {0, fx([closed_enc]), survives},
       {1, {all_but, [binary]}, err(arg_1_must_bin)},
       {1, [<<>>, <<0, "null">>], err(no_filter)},
       {1, [<<1, 2, 3>>, <<"split[a][b]">>, <<"scale=32:32">>, <<"[in]null[x]">>], err(filter_error)}]},
     {"burn_text0", call(burn_text0), [{fixture, enc}, <<"clock">>, <<"x">>],
      [{0, any(), err(arg_0_must_be_encoder)},
       {0, fx([dec, aenc, split, vframe]), err(arg_0_must_be_encoder)},
       {0, fx([closed_enc]), survives},
       {1, {all_but, [binary]}, err(arg_1_must_bin)},
       {1, [<<>>, <<1, 2, 3>>, binary:copy(<<"a">>, 100)], err(filter_error)},
       {2, {all_but, [binary]}, err(arg_2_must_bin)}]}].

bad_arguments_test_() -> tc_badarg:tests(fun setup/0, rows()).

%% Calls on handles whose worker close0_nif stopped answer, and the handles can be closed
%% again; nothing waits on the stopped worker.
closed_handles_test() ->
    #{closed_dec := D, closed_enc := E, closed_aenc := A, closed_split := S} = setup(),
    [?assertEqual(ok, avcodec:close0_nif(H)) || H <- [D, E, A, S]],
    [?assertNotEqual(timeout, tc_badarg:outcome(fun(CallArgs) -> apply(avcodec, F, CallArgs) end, Args))
     || {F, Args} <- [{decode0_nif, [D, <<1, 2, 3>>, 0, 0]}, {encode0_nif, [E, ?PIC, 0, 0, false, <<>>]},
                      {encode0_nif, [A, <<0, 0, 0, 0>>, 0, 0, false, <<>>]}, {asplit0_nif, [S, <<0, 0, 0, 0>>, 0]},
                      {flush_encoder0_nif, [E]}, {set_burn0, [E, <<"null">>]},
                      {burn_text0, [E, <<"clock">>, <<"x">>]}]].

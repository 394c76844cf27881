%% Module "nvenc", in the build TC_NVENC_LIB names, given arguments of the wrong kind and
%% handles of its other resource types: every call raises badarg or answers its error term, in
%% time.
-module(nvenc_badarg_tests).
-include_lib("eunit/include/eunit.hrl").

-define(W, 128).
-define(H, 96).

opts() ->
    #{codec => h264, size => #{width => ?W, height => ?H}, b => 4000000, fps => #{num => 25, den => 1},
      deviceid => 0, gop => 12, bf => 2}.

picture() -> binary:copy(<<128>>, ?W * ?H * 3 div 2).

fixtures() ->
    {ok, _, Enc} = nvenc:nvenc_init_encoder0(opts()),
    {ok, _, Flushed} = nvenc:nvenc_init_encoder0(opts()),
    {ok, _} = nvenc:nvenc_flush_encoder0(Flushed),
    {ok, Dec} = nvenc:nvenc_init_decoder0_nif(<<>>, h264, #{deviceid => 0}),
    {ok, SwDec} = nvenc:av_init_decoder0(<<>>, h264, #{}),
    #{enc => Enc, flushed => Flushed, frame => nvenc:upload_raw_nv12_zerocopy0(Enc, picture(), 0),
      dec => Dec, swdec => SwDec}.

any() -> {all_but, []}.
handles() -> [{fixture, frame}, {fixture, dec}, {fixture, swdec}].
encoder_handles() -> [{fixture, frame}, {fixture, enc}].
not_int() -> tc_badarg:values({all_but, [int]}) ++ [1 bsl 64, -(1 bsl 64)].
err(Reason) -> {reply, {error, Reason}}.
task_error(Reason) -> {task, {error, Reason}}.
call(F) -> fun(Args) -> apply(nvenc, F, Args) end.

%% Each row: {Label, Fun, GoodArgs, [{Position, Values, Expect}]} (see tc_badarg).
encoder_rows() ->
    O = opts(),
    [{"nvenc_init_encoder0", call(nvenc_init_encoder0), [O],
      [{0, {all_but, [map]}, {reply_of, fun(V) -> {bad_option, bad_map, V} end}},
       {0, [#{}, O#{codec => "h264"}, O#{size => 5}, O#{size => #{width => -?W, height => ?H}},
            O#{size => #{width => 1 bsl 40, height => ?H}}, O#{size => #{width => 0, height => ?H}},
            O#{size => #{width => ?W, height => 100000}}, O#{b => foo}, O#{b => -1}, O#{fps => [1 | 2]},
            O#{fps => #{num => 25, den => 1.0}}, O#{deviceid => -1}, O#{deviceid => 1 bsl 40},
            O#{deviceid => foo}, O#{vmemcount => -1}, O#{vmemcount => 1 bsl 40}, O#{extra => #{vmemcount => 1.5}},
            O#{qp_range => #{qpmini => foo}}, O#{rc_method => -1}, O#{gop => 1.5}],
        refused},
       {0, [O#{level => foo, profile => [1 | 2], preset => #{}, input_pix_fmt => [1 | 2], pix_fmt => 7,
               deinterlace => 1.5, refs => -5, bf => 1 bsl 30, vbv_bufsize => -1, extra => #{}},
            O#{size => #{width => ?W - 1, height => ?H - 1}}, O#{rc_method => 99}, O#{gop => 0, bf => -1},
            O#{vmemcount => 1}, O#{vmemcount => 64}], survives}]},
     {"nvenc_reconfigure_encoder0", call(nvenc_reconfigure_encoder0), [{fixture, enc}, O],
      [{0, any(), err(arg_0_must_be_encoder)},
       {0, handles(), err(arg_0_must_be_encoder)},
       {1, {all_but, [map]}, {reply_of, fun(V) -> {bad_option, bad_map, V} end}},
       {1, [#{}, O#{size => #{width => 1 bsl 40, height => ?H}}, O#{fps => #{num => 0, den => 0}},
            O#{deviceid => 7}], refused}]},
     {"nvenc_encode0", call(nvenc_encode0), [{fixture, enc}, {fixture, frame}, 3600, false, <<>>],
      [{0, any(), badarg},
       {0, handles(), badarg},
       {0, [{fixture, flushed}], survives},
       {1, {all_but, [binary]}, task_error(arg_1_must_be_binary_resource)},
       %% handle terms are binaries over their text, so they read as (wrong-sized) raw pictures
       {1, [{fixture, dec}, {fixture, swdec}], refused},
       {1, [<<>>, <<1, 2, 3>>, binary:copy(<<1>>, ?W * ?H * 3 div 2 - 1)], refused},
       {2, not_int(), task_error(arg_2_must_be_pts)},
       {3, tc_badarg:values({all_but, [atom]}) ++ [foo, undefined], task_error(arg_3_must_be_bool)},
       {4, {all_but, [binary]}, task_error(arg_4_must_be_bin)},
       {4, [<<1, 2, 3>>, binary:copy(<<16#aa>>, 1048575)], survives}]},
     {"nvenc_flush_encoder0", call(nvenc_flush_encoder0), [{fixture, enc}],
      [{0, any(), err(arg_0_must_be_encoder)},
       {0, handles(), err(arg_0_must_be_encoder)},
       {0, [{fixture, flushed}], survives}]},
     {"upload_raw_nv12_zerocopy0", call(upload_raw_nv12_zerocopy0), [{fixture, enc}, picture(), 0],
      [{0, any(), err(arg_0_must_be_encoder)},
       {0, handles(), err(arg_0_must_be_encoder)},
       {1, {all_but, [binary]}, err(arg_1_must_be_binary)},
       {1, [<<>>, <<1, 2, 3>>, binary:copy(<<1>>, ?W * ?H * 3 div 2 + 1)], err(arg_1_invalid_nv12_size)},
       {2, not_int(), err(arg_2_must_be_pts)}]}].

decoder_rows() ->
    Decode = fun(Fixture) ->
                 [{0, any(), badarg},
                  {0, encoder_handles(), badarg},
                  {1, {all_but, [binary]}, task_error(arg_1_must_be_binary)},
                  {1, [<<1, 2, 3>>, <<0, 0, 0, 255, 1>>, <<0, 0, 0, 1, 16#65>>, binary:copy(<<255>>, 64)], survives},
                  {1, [{fixture, frame}, {fixture, Fixture}], survives},
                  {2, not_int(), task_error(arg_2_must_be_int_dts)},
                  {3, not_int(), task_error(arg_3_must_be_int_pts)}]
             end,
    [{"nvenc_init_decoder0_nif", call(nvenc_init_decoder0_nif), [<<>>, h264, #{deviceid => 0}],
      [{0, {all_but, [binary]}, {reply_of, fun(V) -> {bad_option, config, V} end}},
       {1, any(), {reply_of, fun(V) -> {bad_option, codec, V} end}},
       {2, {all_but, [map]}, err(arg_2_must_be_map)},
       {2, [#{}, #{deviceid => foo}, #{deviceid => -1}, #{deviceid => 1 bsl 40}, #{deviceid => 5},
            #{deviceid => 0, dsurfaces => 1 bsl 40}, #{deviceid => 0, deinterlace => foo}], refused},
       {2, [#{deviceid => 0, dsurfaces => X, deinterlace => X, deinterlace_rate => X} || X <- [-1, 0, 1 bsl 30, 99]]
           ++ [#{deviceid => 0, deinterlace_rate => X} || X <- [7, "field", [1 | 2]]], survives}]},
     {"av_init_decoder0", call(av_init_decoder0), [<<>>, h264, #{}],
      [{0, {all_but, [binary]}, {reply_of, fun(V) -> {bad_option, config, V} end}},
       {1, any(), {reply_of, fun(V) -> {bad_option, codec, V} end}},
       {2, {all_but, [map]}, err(arg_2_must_be_map)},
       {2, [#{deviceid => foo}, #{deviceid => -1}, #{deviceid => 5}, #{deviceid => 1 bsl 40}], refused},
       {2, [#{filter => X, pix_fmt => X} || X <- [7, 1.5, [1 | 2], <<1, 2, 3>>, binary:copy(<<"a">>, 5000)]],
        survives}]},
     {"nvenc_decode0", call(nvenc_decode0), [{fixture, dec}, <<>>, 0, 0], Decode(dec)},
     {"nvenc_decode0 software", call(nvenc_decode0), [{fixture, swdec}, <<>>, 0, 0], Decode(swdec)},
     {"nvenc_flush_decoder0", call(nvenc_flush_decoder0), [{fixture, dec}],
      [{0, any(), err(arg_0_must_be_decoder)},
       {0, encoder_handles(), err(arg_0_must_be_decoder)}]},
     {"nvenc_reconfigure_decoder0", call(nvenc_reconfigure_decoder0), [{fixture, dec}, <<>>, #{}],
      [{0, any(), err(arg_0_must_be_decoder)},
       {0, encoder_handles(), err(arg_0_must_be_decoder)},
       {1, {all_but, [binary]}, err(second_arg_must_be_binary)},
       {1, [<<1, 2, 3>>, <<0, 0, 0, 1, 16#67, 16#ff>>], survives},
       {2, {all_but, [map]}, err(arg_2_must_be_map)},
       {2, [#{dsurfaces => foo}, #{deinterlace => 1 bsl 40}], refused}]}].

-define(FONT, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").

png() ->
    {ok, [{_, _, _, Png}], _} = media_fixture:encode_video(png, {solid, 235, 128, 128}, 8, 8, 1, #{pix_fmt => rgba}),
    Png.

overlay_fixtures(Fx) ->
    {ok, _, Burn} = nvenc:nvenc_init_encoder0(opts()),
    ok = nvenc:nvenc_set_burn0(Burn, iolist_to_binary(["drawtext@t=fontfile=", ?FONT, ":text=x"])),
    Thumb = case api13() of
                true -> {ok, T} = nvenc:thumbnailer_resource_create0(0, h264), T;
                false -> none
            end,
    Fx#{burn => Burn, png => png(), thumb => Thumb}.

api13() -> nvenc:nvenc_version0() =:= {13, 0}.
huge() -> binary:copy(<<"(%{'\\:">>, 1 bsl 17).

overlay_rows() ->
    Position = fun(Reason) -> [{1, not_int(), err(Reason)},
                               {1, [-1, 4, 7, 1 bsl 31 - 1, -(1 bsl 31)], {reply, ok}}] end,
    [{"nvenc_set_logo_bin0", call(nvenc_set_logo_bin0), [{fixture, enc}, 1, {fixture, png}, <<"0">>, <<"0">>],
      [{0, any(), err(arg_0_must_be_encoder)},
       {0, handles(), err(arg_0_must_be_encoder)}] ++ Position(arg_1_must_int) ++
      [{2, {all_but, [binary]}, err(arg_1_must_bin)},
       {2, [<<1, 2, 3>>, huge(), {fixture, frame}], err(nvenc_logo_init_bin_fail)},
       {3, {all_but, [binary]}, err(arg_2_must_bin)},
       {3, [<<>>, <<0>>, <<"x(">>, <<"W", 0, "junk">>, huge()], {reply, ok}},
       {4, {all_but, [binary]}, err(arg_3_must_bin)},
       {4, [<<>>, <<"1e400">>, huge()], {reply, ok}}]},
     {"nvenc_remove_logo_bin0", call(nvenc_remove_logo_bin0), [{fixture, enc}, 1],
      [{0, any(), err(arg_0_must_be_encoder)},
       {0, handles(), err(arg_0_must_be_encoder)}] ++ Position(arg_1_must_int)},
     {"nvenc_set_burn0", call(nvenc_set_burn0), [{fixture, enc}, <<"null">>],
      [{0, any(), err(arg_0_must_be_encoder)},
       {0, handles(), err(arg_0_must_be_encoder)},
       {1, {all_but, [binary]}, err(arg_1_must_bin)},
       {1, [<<>>], err(empty_filter)},
       {1, [<<"nosuchfilter">>, <<0, "null">>, <<"split">>, huge(), {fixture, frame}], err(nvenc_burn_init_fail)},
       {1, [<<"null", 0, "junk">>, <<"scale=4096:4096">>, <<"crop=2:2">>], {reply, ok}}]},
     {"nvenc_burn_text0", call(nvenc_burn_text0), [{fixture, burn}, <<"t">>, <<"y">>],
      [{0, any(), err(arg_0_must_be_encoder)},
       {0, handles(), err(arg_0_must_be_encoder)},
       {0, [{fixture, enc}], err(no_burn)},
       {1, {all_but, [binary]}, err(arg_1_must_bin)},
       {1, [<<>>, <<0>>, huge(), <<"t:text=z">>], err(filter_error)},
       {1, [<<"t", 0, "junk">>], {reply, ok}},
       {2, {all_but, [binary]}, err(arg_2_must_bin)},
       {2, [<<>>, <<0, 1, 2>>, <<"'\\:%{pts}\t">>, huge()], survives}]}].

thumbnailer_rows() ->
    case api13() of
        false -> [];
        true ->
            [{"thumbnailer_resource_create0", call(thumbnailer_resource_create0), [0, h264],
              [{0, not_int(), err(device_id_must_be_int)},
               {0, [-1, 1, 16, 1 bsl 31 - 1], err(invalid_device_id)},
               {1, any(), err(unsupported_codec)}]},
             {"thumbnailer_resource_push0", call(thumbnailer_resource_push0),
              [{fixture, thumb}, <<>>, #{}, self(), tag],
              [{0, any(), err(invalid_resource)},
               {0, handles() ++ encoder_handles(), err(invalid_resource)},
               {1, {all_but, [binary]}, err(data_must_be_binary)},
               {1, [<<0, 0, 0, 255, 1>>, binary:copy(<<255>>, 1 bsl 20)], survives},
               {2, any(), survives},
               {2, [#{width => W, height => H} || {W, H} <- [{-1, -1}, {1 bsl 40, 1}, {16385, 1}, {1, 1 bsl 31 - 1}]],
                survives},
               {3, {all_but, [pid]}, err(pid_required)},
               {4, any(), survives}]}]
    end.

bad_arguments_test_() ->
    {setup, fun() ->
                ok = cuda_standin:set_devices(1),
                {module, nvenc} = code:ensure_loaded(nvenc)
            end,
     fun(_) ->
         tc_badarg:tests(fun() -> overlay_fixtures(fixtures()) end,
                        encoder_rows() ++ decoder_rows() ++ overlay_rows() ++ thumbnailer_rows())
     end}.

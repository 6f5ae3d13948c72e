! The Fortran side of the module's test: every function of the module on the
! table of cases of reference.cpp, printed in the same form (reals as the
! hexadecimal of their bits), so that the two outputs must agree line by
! line.
!   cases DIR    reads DIR/sample.hdf (written by `reference table DIR`)

! The report of kavu_cal_check_layout: a module procedure, printing each
! finding as the C side's callback does.
module findings
  use, intrinsic :: iso_c_binding, only: c_int
  implicit none
  integer :: layout_case = 0
contains
  subroutine finding(kind, text)
    integer(c_int), intent(in) :: kind
    character(len=*), intent(in) :: text
    write (*, '(a, i0, a, i0, 3a)') 'kavu_cal_check_layout ', layout_case, ': ', kind, ' "', &
         text, '"'
  end subroutine finding
end module findings

program cases
  use, intrinsic :: iso_c_binding
  use kavu
  use findings
  implicit none

  interface
    ! The few HDF4 calls that open a table for get_index_kavu and
    ! read_parm_data_kavu, as a Fortran program of the field would make them.
    function hopen(path, access, ndds) bind(c, name='Hopen') result(id)
      import :: c_char, c_int, c_int16_t, c_int32_t
      character(kind=c_char), intent(in) :: path(*)
      integer(c_int), value :: access
      integer(c_int16_t), value :: ndds
      integer(c_int32_t) :: id
    end function hopen
    function vinitialize(id) bind(c, name='Vinitialize') result(r)
      import :: c_int, c_int32_t
      integer(c_int32_t), value :: id
      integer(c_int) :: r
    end function vinitialize
    function vfinish(id) bind(c, name='Vfinish') result(r)
      import :: c_int, c_int32_t
      integer(c_int32_t), value :: id
      integer(c_int) :: r
    end function vfinish
    function hclose(id) bind(c, name='Hclose') result(r)
      import :: c_int, c_int32_t
      integer(c_int32_t), value :: id
      integer(c_int) :: r
    end function hclose
  end interface

  real(c_double), parameter :: NaN = transfer(int(z'7FF8000000000000', c_int64_t), 1.0_c_double)
  real(c_double), parameter :: Inf = transfer(int(z'7FF0000000000000', c_int64_t), 1.0_c_double)

  character(len=:), allocatable :: line, dir
  integer :: n, status

  call get_command_argument(1, length=n, status=status)
  if (status /= 0 .or. command_argument_count() /= 1) then
    write (*, '(a)') 'usage: cases DIR'
    stop 2
  end if
  allocate (character(len=n) :: dir)
  call get_command_argument(1, dir)

  call constants()
  call calendar()
  call time_scales()
  call geometry()
  call calibration(dir)
  ! The main program's variables are gone at its end: what they hold would
  ! count as lost.
  deallocate (line, dir)

contains

  ! ------------------------------------------------------------------
  ! The output lines
  ! ------------------------------------------------------------------
  subroutine start(name, k)
    character(len=*), intent(in) :: name
    integer, intent(in) :: k
    line = name // ' ' // itoa(int(k, c_int64_t)) // ':'
  end subroutine start

  subroutine emit()
    write (*, '(a)') line
  end subroutine emit

  function itoa(n) result(s)
    integer(c_int64_t), intent(in) :: n
    character(len=:), allocatable :: s
    character(len=24) :: buf
    write (buf, '(i0)') n
    s = trim(buf)
  end function itoa

  subroutine i(n)
    integer(c_int64_t), intent(in) :: n
    line = line // ' ' // itoa(n)
  end subroutine i

  subroutine i4(n)
    integer(c_int), intent(in) :: n
    call i(int(n, c_int64_t))
  end subroutine i4

  subroutine i2(n)
    integer(c_int16_t), intent(in) :: n
    call i(int(n, c_int64_t))
  end subroutine i2

  ! The bits, most significant first, as 16-bit groups (no negative value
  ! meets the Z edit descriptor).
  subroutine d(x)
    real(c_double), intent(in) :: x
    integer(c_int64_t) :: u
    character(len=16) :: h
    integer :: k
    u = transfer(x, u)
    do k = 0, 3
      write (h(4 * k + 1:4 * k + 4), '(z4.4)') ibits(u, 16 * (3 - k), 16)
    end do
    line = line // ' ' // h
  end subroutine d

  subroutine f(x)
    real(c_float), intent(in) :: x
    integer(c_int32_t) :: u
    character(len=8) :: h
    u = transfer(x, u)
    write (h(1:4), '(z4.4)') ibits(u, 16, 16)
    write (h(5:8), '(z4.4)') ibits(u, 0, 16)
    line = line // ' ' // h
  end subroutine f

  subroutine s(text)
    character(len=*), intent(in) :: text
    line = line // ' "' // text // '"'
  end subroutine s

  subroutine ds(x)
    real(c_double), intent(in) :: x(:)
    integer :: k
    do k = 1, size(x)
      call d(x(k))
    end do
  end subroutine ds

  subroutine fs(x)
    real(c_float), intent(in) :: x(:)
    integer :: k
    do k = 1, size(x)
      call f(x(k))
    end do
  end subroutine fs

  subroutine fill(p)
    type(kavu_cal_params), intent(out) :: p
    p%eoffset = 0.25
    p%egain = 0.25
    p%tempcorr = 0.25
    p%mirror = 0.25
    p%t_const = 0.25
    p%t_linear = 0.25
    p%t_quadratic = 0.25
    p%slopes = 0.25
    p%dcs = 0.25
    p%scan_mod = 0.25
  end subroutine fill

  subroutine print_params(name, c, p)
    character(len=*), intent(in) :: name
    integer, intent(in) :: c
    type(kavu_cal_params), intent(in) :: p
    call start(name, c); line = line // ' eoffset'; call f(p%eoffset); call emit()
    call start(name, c); line = line // ' egain'; call fs(p%egain); call emit()
    call start(name, c); line = line // ' tempcorr'; call fs(p%tempcorr); call emit()
    call start(name, c); line = line // ' mirror'; call fs(p%mirror); call emit()
    call start(name, c); line = line // ' t_const'; call fs(p%t_const); call emit()
    call start(name, c); line = line // ' t_linear'; call fs(p%t_linear); call emit()
    call start(name, c); line = line // ' t_quadratic'; call fs(p%t_quadratic); call emit()
    call start(name, c); line = line // ' slopes'; call fs(reshape(p%slopes, [768])); call emit()
    call start(name, c); line = line // ' dcs'; call fs(reshape(p%dcs, [768])); call emit()
    call start(name, c); line = line // ' scan_mod'; call fs(p%scan_mod); call emit()
  end subroutine print_params

  ! ------------------------------------------------------------------
  ! The cases
  ! ------------------------------------------------------------------
  subroutine constants()
    type(kavu_tm) :: tm
    call start('constants', 1)
    call i4(KAVU_CAL_OK); call i4(KAVU_CAL_NO_FILE); call i4(KAVU_CAL_BAD_TABLE)
    call i4(KAVU_CAL_NO_ENTRY); call i4(KAVU_CAL_NO_MEMORY); call i4(KAVU_CAL_BAD_ARGS)
    call i4(KAVU_LOCATE_HIT); call i4(KAVU_LOCATE_MISS); call i4(KAVU_LOCATE_BEHIND)
    call d(KAVU_FAIL_VALUE); call d(KAVU_EARTH_A); call d(KAVU_EARTH_E2); call d(KAVU_EARTH_B)
    call i4(KAVU_RJD_OFFSET); call d(KAVU_RJD_J2000)
    call i4(KAVU_NBANDS); call i4(KAVU_NDETECTORS); call i4(KAVU_SCAN_POSITIONS)
    call i4(KAVU_VERSION_MAJOR); call i4(KAVU_VERSION_MINOR); call i4(KAVU_VERSION_PATCH)
    call i4(KAVU_CAL_REPORT_TABLE); call i4(KAVU_CAL_REPORT_WARNING)
    call i4(KAVU_CAL_REPORT_PROBLEM)
    call emit()
    call start('constants', 2)
    call s(KAVU_CAL_OK_TEXT); call s(KAVU_CAL_NO_FILE_TEXT); call s(KAVU_CAL_BAD_TABLE_TEXT)
    call s(KAVU_CAL_NO_ENTRY_TEXT); call s(KAVU_CAL_NO_MEMORY_TEXT); call s(KAVU_CAL_BAD_ARGS_TEXT)
    call s(KAVU_CAL_UNKNOWN_TEXT)
    call emit()
    call start('kavu_version', 1); call s(kavu_version()); call emit()
    call start('tm size', 1); call i(int(c_sizeof(tm), c_int64_t)); call emit()
  end subroutine constants

  subroutine calendar()
    integer(c_int), parameter :: years(10) = [-400, -100, -4, -1, 0, 1, 1900, 2000, 2023, 2024]
    integer(c_int), parameter :: ym(2, 8) = reshape([2024, 2, 2023, 2, 1900, 2, 2000, 2, &
         2023, 0, 2023, 13, 2023, -1, 2023, 12], [2, 8])
    integer(c_int), parameter :: yd(2, 8) = reshape([2024, 60, 2023, 60, 2023, 366, 2024, 366, &
         2023, 0, 2023, -5, 2023, 400, 2023, 1], [2, 8])
    integer(c_int), parameter :: ymd(3, 6) = reshape([2024, 2, 29, 2023, 2, 29, 2023, 12, 31, &
         2023, 13, 1, 2023, 1, 0, 2024, 12, 31], [3, 6])
    integer(c_int), parameter :: dates(3, 11) = reshape([2000, 1, 1, 1582, 10, 15, 1582, 10, 4, &
         1582, 10, 10, 0, 1, 1, -4713, 1, 1, -1, 12, 31, 2023, 13, 1, 2023, 0, 0, &
         5874898, 6, 3, 5874898, 6, 4], [3, 11])
    integer(c_int), parameter :: jds(8) = [2451545, 2299160, 2299161, 0, -1, -1402, &
         huge(0_c_int), -huge(0_c_int) - 1_c_int]
    integer(c_int), parameter :: packed(2, 7) = reshape([991231, 235959999, 500101, 0, &
         491231, 120000000, -1, -1, 1010101, 240000000, huge(0_c_int), huge(0_c_int), &
         -huge(0_c_int) - 1_c_int, -huge(0_c_int) - 1_c_int], [2, 7])
    real(c_double), parameter :: rjds(12) = [51544.5_c_double, 0.0_c_double, -0.5_c_double, &
         -0.75_c_double, 51544.9999999999_c_double, 60000.123456789_c_double, NaN, Inf, -Inf, &
         1e300_c_double, 2145083647.4_c_double, -2149883648.6_c_double]
    integer(c_int), parameter :: big = huge(0_c_int)
    integer(c_int), parameter :: tms(8, 5) = reshape([0, 0, 12, 1, 0, 100, 3, 9, &
         60, 59, 23, 31, 11, 99, -1, 400, 0, 0, 0, 1, 0, -1900, 0, 0, -1, 0, 0, 1, 0, 70, 0, 0, &
         big, big, big, big, big, big, 0, 0], [8, 5])
    integer(c_int), parameter :: ydm(3, 8) = reshape([2000, 1, 43200000, 1582, 288, 0, &
         2023, 0, 0, 2023, 366, 86400000, 0, 1, 0, 2024, 60, -1, big, big, big, &
         -big - 1, -big - 1, -big - 1], [3, 8])
    integer(c_int) :: k, r, month, mday, y, m, dd, date, time
    type(kavu_tm) :: tm

    do k = 1, 10
      call start('daysInYear', k); call i4(daysInYear(years(k))); call emit()
    end do
    do k = 1, 8
      call start('daysInMonth', k); call i4(daysInMonth(ym(1, k), ym(2, k))); call emit()
    end do
    do k = 1, 8
      month = -7
      mday = -7
      r = getCalDay(yd(1, k), yd(2, k), month, mday)
      call start('getCalDay', k); call i4(r); call i4(month); call i4(mday); call emit()
    end do
    do k = 1, 6
      call start('getJulianDay', k)
      call i4(getJulianDay(ymd(1, k), ymd(2, k), ymd(3, k)))
      call emit()
    end do
    do k = 1, 11
      call start('julday', k); call i4(julday(dates(1, k), dates(2, k), dates(3, k))); call emit()
    end do
    do k = 1, 8
      call caldat(jds(k), y, m, dd)
      call start('caldat', k); call i4(y); call i4(m); call i4(dd); call emit()
    end do
    do k = 1, 7
      call start('itojul', k); call d(itojul(packed(1, k), packed(2, k))); call emit()
    end do
    do k = 1, 12
      date = -7
      time = -7
      call jultoi(date, time, rjds(k))
      call start('jultoi', k); call i4(date); call i4(time); call emit()
      tm = kavu_tm(77, 77, 77, 77, 77, 77, 77, 77, 77, 77_c_long, c_null_ptr)
      call jultotm(tm, rjds(k))
      call start('jultotm', k)
      call i4(tm%tm_sec); call i4(tm%tm_min); call i4(tm%tm_hour); call i4(tm%tm_mday)
      call i4(tm%tm_mon); call i4(tm%tm_year); call i4(tm%tm_wday); call i4(tm%tm_yday)
      call i4(tm%tm_isdst); call i(int(tm%tm_gmtoff, c_int64_t))
      call emit()
    end do
    do k = 1, 8
      call start('kavu_yday_to_rjd', k); call d(kavu_yday_to_rjd(ydm(1, k), ydm(2, k), ydm(3, k)))
      call emit()
    end do
    do k = 1, 5
      tm = kavu_tm(tms(1, k), tms(2, k), tms(3, k), tms(4, k), tms(5, k), tms(6, k), &
           tms(7, k), tms(8, k), 0, 0_c_long, c_null_ptr)
      call start('tmtojul', k); call d(tmtojul(tm)); call emit()
    end do
  end subroutine calendar

  subroutine time_scales()
    character(len=8), parameter :: specs(12) = [character(len=8) :: 'utc:tdt', 'tdt:utc', &
         'ut1:utc', 'utc:ut1', 'ut1:tdt', 'tdt:ut1', 'utc:utc', 'tdt:tdt', 'utc-tdt', 'abc:tdt', &
         'utc:abc', 'utc:tdt:']
    real(c_double), parameter :: ts(4) = [51544.5_c_double, 15020.0_c_double, NaN, Inf]
    ! Trailing blanks are not part of a string: the first identifier is C's
    ! "ut1-utc".
    character(len=10), parameter :: ids(4) = [character(len=10) :: 'ut1-utc   ', 'tdt-utc', &
         'bogus', 'ut1-utc']
    real(c_double), parameter :: offsets(4) = [0.25_c_double, 69.184_c_double, 1.0_c_double, &
         -0.5_c_double]
    real(c_double), parameter :: tobl(5) = [51545.0_c_double, 15020.0_c_double, &
         88069.5_c_double, NaN, 1e9_c_double]
    real(c_double), parameter :: tg(8) = [51545.0_c_double, 15020.0_c_double, 0.0_c_double, &
         -1e6_c_double, NaN, Inf, -Inf, 3e110_c_double]
    real(c_double), parameter :: tsun(7) = [51545.0_c_double, 15020.0_c_double, &
         60000.5_c_double, 9e6_c_double, -2.1e7_c_double, NaN, Inf]
    real(c_double), parameter :: me(2, 10) = reshape([1.0_c_double, 0.0167_c_double, &
         0.0_c_double, 1.0_c_double, 6.283185307179586_c_double, 1.0_c_double, &
         12.49_c_double, 0.989_c_double, -12.49_c_double, 0.989_c_double, &
         1.0_c_double, -0.1_c_double, 1.0_c_double, 1.5_c_double, NaN, 0.5_c_double, &
         1e5_c_double, 0.1_c_double, 3.0_c_double, 0.0_c_double], [2, 10])
    character(len=:), allocatable :: msg
    real(c_double) :: r, eps, epsdot, sun(3)
    integer :: c, k, j
    integer(c_int) :: ri

    c = 0
    do k = 1, 12
      do j = 1, 4
        r = tconv(specs(k), ts(j), msg)
        c = c + 1
        call start('tconv', c); call d(r); call s(msg); call emit()
      end do
    end do
    c = c + 1
    call start('tconv', c); call d(tconv('utc:tdt', 51544.5_c_double)); call emit()
    c = c + 1
    call start('tconv', c); call d(tconv('bad', 51544.5_c_double)); call emit()

    c = 0
    do k = 1, 4
      ri = tcset(ids(k), offsets(k), msg)
      c = c + 1
      call start('tcset', c); call i4(ri); call s(msg)
      call d(tconv('utc:ut1', 51544.5_c_double)); call d(tconv('utc:tdt', 51544.5_c_double))
      call emit()
    end do
    c = c + 1
    call start('tcset', c)
    call i4(tcset('tdt-utc', 0.0_c_double)); call i4(tcset('ut1-utc', 0.0_c_double))
    call i4(tcset('nope', 0.0_c_double)); call d(tconv('utc:tdt', 51544.5_c_double))
    call emit()

    c = 0
    do k = 1, 5
      eps = 1.5
      epsdot = 1.5
      call obliq(tobl(k), eps, epsdot)
      c = c + 1
      call start('obliq', c); call d(eps); call d(epsdot); call emit()
      eps = 1.5
      epsdot = 1.5
      call obliq(tobl(k), eps)
      c = c + 1
      call start('obliq', c); call d(eps); call emit()
      call obliq(tobl(k), epsdot=epsdot)
      c = c + 1
      call start('obliq', c); call d(epsdot); call emit()
      call obliq(tobl(k))
    end do

    do k = 1, 8
      call start('gmha', k); call d(gmha(tg(k))); call d(gmhadot(tg(k))); call emit()
    end do

    do k = 1, 7
      sun = 1.5
      ri = sunpos(sun, tsun(k), msg)
      call start('sunpos', k); call i4(ri); call ds(sun); call s(msg); call emit()
    end do
    sun = 1.5
    ri = sunpos(sun, 51545.0_c_double)
    call start('sunpos', 8); call i4(ri); call ds(sun); call emit()

    do k = 1, 10
      r = eanom(me(1, k), me(2, k), msg)
      call start('eanom', k); call d(r); call s(msg); call emit()
    end do
    call start('eanom', 11); call d(eanom(2.0_c_double, 0.5_c_double)); call emit()
  end subroutine time_scales

  subroutine geometry()
    real(c_double), parameter :: positions(3, 10) = reshape([ &
         6378136.3_c_double, 0.0_c_double, 0.0_c_double, &
         0.0_c_double, 0.0_c_double, 6356751.600562937_c_double, &
         4e6_c_double, 3e6_c_double, 3.5e6_c_double, &
         -1e6_c_double, -6e6_c_double, -2e5_c_double, &
         0.0_c_double, 0.0_c_double, 0.0_c_double, &
         1e-200_c_double, 0.0_c_double, 0.0_c_double, &
         NaN, 0.0_c_double, 0.0_c_double, &
         Inf, 0.0_c_double, 0.0_c_double, &
         1e155_c_double, 0.0_c_double, 1.0_c_double, &
         100.0_c_double, 50.0_c_double, 10.0_c_double], [3, 10])
    real(c_double), parameter :: stations(3, 3) = reshape([0.7_c_double, -1.2_c_double, &
         150.0_c_double, -1.5707_c_double, 3.0_c_double, 0.0_c_double, 0.0_c_double, &
         0.0_c_double, 0.0_c_double], [3, 3])
    real(c_double), parameter :: ghas(2) = [0.0_c_double, 1.75_c_double]
    real(c_double), parameter :: states(6, 4) = reshape([ &
         7.2e6_c_double, 0.0_c_double, 0.0_c_double, 0.0_c_double, 7.5e3_c_double, 0.0_c_double, &
         -3e6_c_double, 5e6_c_double, 4e6_c_double, 1e3_c_double, -2e3_c_double, 6e3_c_double, &
         1e6_c_double, 0.0_c_double, 0.0_c_double, 0.0_c_double, 1.0_c_double, 0.0_c_double, &
         7.2e6_c_double, 0.0_c_double, 0.0_c_double, 0.0_c_double, 0.0_c_double, 0.0_c_double], &
         [6, 4])
    real(c_double), parameter :: attitudes(3, 4) = reshape([0.0_c_double, 0.0_c_double, &
         0.0_c_double, 0.01_c_double, -0.02_c_double, 0.03_c_double, 0.0_c_double, &
         0.0_c_double, 0.0_c_double, 0.0_c_double, 0.0_c_double, 0.0_c_double], [3, 4])
    real(c_double), parameter :: looks(2, 6) = reshape([0.0_c_double, 0.0_c_double, &
         0.0_c_double, 0.5_c_double, 0.3_c_double, -0.4_c_double, 0.0_c_double, 1.5_c_double, &
         -0.2_c_double, 0.9_c_double, 0.0_c_double, -3.0_c_double], [2, 6])
    real(c_double) :: geod(3), topo(3), p(3, 3), ground(3)
    real(c_double) :: geods(3, 10), pn(3, 3, 10), grounds(3, 6), sites(3, 10)
    integer(c_int) :: statuses(6), r
    integer :: c, k, j

    c = 0
    do k = 1, 2
      do j = 1, 10
        call ctogd(positions(:, j), geod, ghas(k), p)
        c = c + 1
        call start('ctogd', c); call ds(geod); call ds(reshape(p, [9])); call emit()
        call ctogd(positions(:, j), geod, ghas(k))
        c = c + 1
        call start('ctogd', c); call ds(geod); call emit()
      end do
    end do
    c = 0
    do k = 1, 3
      do j = 1, 10
        call ctotc(positions(:, j), stations(:, k), topo, 0.3_c_double, p)
        c = c + 1
        call start('ctotc', c); call ds(topo); call ds(reshape(p, [9])); call emit()
        call ctotc(positions(:, j), stations(:, k), topo, 0.3_c_double)
        c = c + 1
        call start('ctotc', c); call ds(topo); call emit()
      end do
    end do
    c = 0
    do k = 1, 4
      do j = 1, 6
        ground = 1.5
        r = locate(states(:, k), attitudes(:, k), looks(:, j), ground)
        c = c + 1
        call start('locate', c); call i4(r); call ds(ground); call emit()
      end do
    end do

    do k = 1, 2
      call ctogd_n(positions, geods, ghas(k), pn)
      call start('ctogd_n', 2 * k - 1); call ds(reshape(geods, [30])); call ds(reshape(pn, [90]))
      call emit()
      call ctogd_n(positions, geods, ghas(k))
      call start('ctogd_n', 2 * k); call ds(reshape(geods, [30])); call emit()
    end do
    do k = 1, 3
      call ctotc_n(positions, stations(:, k), geods, 0.3_c_double, pn)
      call start('ctotc_n', 2 * k - 1); call ds(reshape(geods, [30])); call ds(reshape(pn, [90]))
      call emit()
      call ctotc_n(positions, stations(:, k), geods, 0.3_c_double)
      call start('ctotc_n', 2 * k); call ds(reshape(geods, [30])); call emit()
    end do
    call ctogd_n(positions, sites, 0.0_c_double)
    do k = 1, 3
      call ctotc_stations_n(positions(:, k), sites, geods, 0.3_c_double, pn)
      call start('ctotc_stations_n', 2 * k - 1); call ds(reshape(geods, [30])); call ds(reshape(pn, [90]))
      call emit()
      call ctotc_stations_n(positions(:, k), sites, geods, 0.3_c_double)
      call start('ctotc_stations_n', 2 * k); call ds(reshape(geods, [30])); call emit()
    end do
    do k = 1, 4
      grounds = 1.5
      call locate_n(states(:, k), attitudes(:, k), looks, grounds, statuses)
      call start('locate_n', k)
      do j = 1, 6
        call i4(statuses(j))
      end do
      call ds(reshape(grounds, [18]))
      call emit()
    end do
  end subroutine geometry

  subroutine calibration(dir)
    character(len=*), intent(in) :: dir
    integer(c_int32_t), parameter :: times(4, 6) = reshape([2001, 100, 100, 3600000, &
         1998, 200, 200, 0, 2004, 60, 61, 100, 2007, 365, 1, 500, 1990, 1, 1, 0, &
         2016, 1, 1, 43200000], [4, 6])
    ! det, spix, npix, temp, msec
    integer(c_int32_t), parameter :: lines(5, 8) = reshape([0, 1, 16, 25, 3600000, &
         47, 1, 16, -3, 3600500, 95, 3, 16, 70000, 3601000, 96, 1, 16, 25, 0, &
         -1, 1, 16, 25, 0, 10, 1, 0, 25, 0, 10, 1, -1, 25, 0, 10, 32767, 3, 25, 0], [5, 8])
    character(len=:), allocatable :: table, msg
    character(len=len(dir) + 20) :: paths(5), again(2)
    type(kavu_cal_params) :: p
    integer(c_int16_t) :: cy, cd
    integer(c_int32_t) :: cm, r, r1, r2, file, entry
    integer(c_int16_t) :: counts(8 * 16 + 2)
    real(c_float) :: out(8 * 16 + 2), out2(16)
    type(c_ptr) :: session
    integer :: c, k, j, way, rc
    integer(c_int32_t), parameter :: codes(10) = [0, -1, -2, -3, -4, -5, -6, 1, &
         huge(0_c_int32_t), -huge(0_c_int32_t) - 1_c_int32_t]
    ! first, count
    integer(c_int32_t), parameter :: ranges(2, 6) = reshape([0, 7, 2, 2, 4, 3, 5, 1, -1, 2, &
         0, 0], [2, 6])
    integer(c_int32_t), parameter :: indices(4) = [0, 4, 5, -1]
    type(kavu_cal_entry), parameter :: sentinel = kavu_cal_entry(-7_c_int32_t, -7_c_int16_t, &
         -7_c_int16_t, -7_c_int32_t, -7_c_int16_t, -7_c_int16_t, -7_c_int32_t, -7_c_int16_t, &
         -7_c_int16_t)
    type(kavu_cal_entry) :: e, es(7)
    integer(c_int32_t) :: total
    character(len=len(dir) + 20) :: layouts(3), checked(3)

    table = dir // '/sample.hdf'
    ! Each path padded with blanks, which are not part of it.
    paths = [character(len=len(dir) + 20) :: table, dir // '/nope.hdf', dir, &
         dir // '/not-hdf.txt', '']
    c = 0
    do k = 1, size(paths)
      r = kavu_cal_check_file(paths(k), msg)
      c = c + 1
      call start('kavu_cal_check_file', c); call i4(r); call s(msg); call emit()
      c = c + 1
      call start('kavu_cal_check_file', c); call i4(kavu_cal_check_file(paths(k))); call emit()
    end do

    c = 0
    do k = 1, 6
      cy = -7
      cd = -7
      cm = -7
      call fill(p)
      r = get_cal_kavu(table, int(times(1, k), c_int16_t), int(times(2, k), c_int16_t), &
           int(times(3, k), c_int16_t), times(4, k), cy, cd, cm, p%eoffset, p%egain, &
           p%tempcorr, p%mirror, p%t_const, p%t_linear, p%t_quadratic, p%slopes, p%dcs, &
           p%scan_mod)
      c = c + 1
      call start('get_cal_kavu', c); call i4(r); call i2(cy); call i2(cd); call i4(cm)
      call emit()
      call print_params('get_cal_kavu', c, p)
    end do
    cy = -7
    cd = -7
    cm = -7
    call fill(p)
    r = get_cal_kavu(dir // '/nope.hdf', 2001_c_int16_t, 1_c_int16_t, 1_c_int16_t, 0_c_int32_t, &
         cy, cd, cm, p%eoffset, p%egain, p%tempcorr, p%mirror, p%t_const, p%t_linear, &
         p%t_quadratic, p%slopes, p%dcs, p%scan_mod)
    c = c + 1
    call start('get_cal_kavu', c); call i4(r); call i2(cy); call i2(cd); call i4(cm)
    call f(p%egain(1)); call emit()

    call kavu_hdf4_lock()
    file = hopen(table // c_null_char, 1_c_int, 0_c_int16_t)
    if (file < 0) stop 'HDF4 cannot open the table'
    if (vinitialize(file) < 0) stop 'HDF4 cannot start the Vdata interface'
    do k = 1, 6
      cy = -7
      cd = -7
      cm = -7
      r = get_index_kavu(file, int(times(1, k), c_int16_t), int(times(2, k), c_int16_t), &
           int(times(3, k), c_int16_t), times(4, k), cy, cd, cm)
      call start('get_index_kavu', k); call i4(r); call i2(cy); call i2(cd); call i4(cm)
      call emit()
    end do
    do entry = 0, 5
      call fill(p)
      r = read_parm_data_kavu(file, -1_c_int32_t, entry, p%eoffset, p%egain, p%tempcorr, &
           p%mirror, p%t_const, p%t_linear, p%t_quadratic, p%slopes, p%dcs, p%scan_mod)
      call start('read_parm_data_kavu', entry + 1); call i4(r); call emit()
      call print_params('read_parm_data_kavu', entry + 1, p)
    end do
    rc = vfinish(file)
    rc = rc + hclose(file)
    call kavu_hdf4_unlock()
    if (rc /= 0) stop 'HDF4 cannot close the table'

    do k = 0, 8 * 16 + 1
      counts(k + 1) = int(mod(k * 37, 1100) - 20, c_int16_t)
    end do
    session = kavu_cal_session_new()
    if (.not. c_associated(session)) stop 'no session'
    c = 0
    do k = 1, 8
      do way = 0, 2
        out = 0.25
        select case (way)
        case (0)
          r = calibrate_l1a_kavu(table, 2001_c_int16_t, 100_c_int16_t, 3500000_c_int32_t, &
               100_c_int16_t, lines(5, k), 9_c_int32_t, lines(2, k), lines(3, k), lines(1, k), &
               9_c_int32_t, 9_c_int32_t, lines(4, k), counts, out)
        case (1)
          r = kavu_cal_session_calibrate(session, table, 2001_c_int16_t, 100_c_int16_t, &
               3500000_c_int32_t, 100_c_int16_t, lines(5, k), 9_c_int32_t, lines(2, k), &
               lines(3, k), lines(1, k), 9_c_int32_t, 9_c_int32_t, lines(4, k), counts, out)
        case default
          r = kavu_cal_session_calibrate(c_null_ptr, table, 2001_c_int16_t, 100_c_int16_t, &
               3500000_c_int32_t, 100_c_int16_t, lines(5, k), 9_c_int32_t, lines(2, k), &
               lines(3, k), lines(1, k), 9_c_int32_t, 9_c_int32_t, lines(4, k), counts, out)
        end select
        c = c + 1
        call start('calibrate', c); call i4(r); call fs(out); call emit()
      end do
    end do
    call kavu_cal_reset()
    call kavu_cal_session_reset(session)
    again = [character(len=len(dir) + 20) :: dir // '/nope.hdf', table]
    layouts = [character(len=len(dir) + 20) :: table, dir // '/nope.hdf', &
         dir // '/missing_dcs.hdf']
    checked = [character(len=len(dir) + 20) :: table, dir // '/missing_dcs.hdf', &
         dir // '/nope.hdf']
    do k = 1, 2
      out2 = 0.0
      r1 = calibrate_l1a_kavu(again(k), 2001_c_int16_t, 100_c_int16_t, 3500000_c_int32_t, &
           100_c_int16_t, 3600000_c_int32_t, 0_c_int32_t, 1_c_int32_t, 1_c_int32_t, &
           5_c_int32_t, 0_c_int32_t, 0_c_int32_t, 25_c_int32_t, counts, out2(1:8))
      r2 = kavu_cal_session_calibrate(session, again(k), 2001_c_int16_t, 100_c_int16_t, &
           3500000_c_int32_t, 100_c_int16_t, 3600000_c_int32_t, 0_c_int32_t, 1_c_int32_t, &
           1_c_int32_t, 5_c_int32_t, 0_c_int32_t, 0_c_int32_t, 25_c_int32_t, counts, out2(9:16))
      c = c + 1
      call start('calibrate reset', c); call i4(r1); call i4(r2); call fs(out2); call emit()
    end do
    call kavu_cal_session_free(session)
    call kavu_cal_session_free(c_null_ptr)

    do k = 1, 10
      call start('kavu_cal_strerror', k); call s(kavu_cal_strerror(codes(k))); call emit()
    end do

    c = 0
    do k = 1, 6
      e = sentinel
      call fill(p)
      r = kavu_cal_select_entry(table, int(times(1, k), c_int16_t), int(times(2, k), c_int16_t), &
           int(times(3, k), c_int16_t), times(4, k), e, p)
      c = c + 1
      call start('kavu_cal_select_entry', c); call i4(r); call put_entry(e); call emit()
      call print_params('kavu_cal_select_entry', c, p)
      e = sentinel
      r = kavu_cal_select_entry(table, int(times(1, k), c_int16_t), int(times(2, k), c_int16_t), &
           int(times(3, k), c_int16_t), times(4, k), e)
      c = c + 1
      call start('kavu_cal_select_entry', c); call i4(r); call put_entry(e); call emit()
    end do
    e = sentinel
    r = kavu_cal_select_entry(dir // '/nope.hdf', 2001_c_int16_t, 1_c_int16_t, 1_c_int16_t, &
         0_c_int32_t, e)
    c = c + 1
    call start('kavu_cal_select_entry', c); call i4(r); call put_entry(e); call emit()

    c = 0
    do way = 1, 2
      do k = 1, 6
        es = sentinel
        total = -7
        r = kavu_cal_read_entries(again(3 - way), ranges(1, k), es(1:ranges(2, k)), total)
        c = c + 1
        call start('kavu_cal_read_entries', c); call i4(r); call i4(total)
        do j = 1, ranges(2, k)
          call put_entry(es(j))
        end do
        call emit()
      end do
    end do

    c = 0
    do way = 1, 3
      do k = 1, 4
        call fill(p)
        r = kavu_cal_read_params(layouts(way), indices(k), p)
        c = c + 1
        call start('kavu_cal_read_params', c); call i4(r); call emit()
        call print_params('kavu_cal_read_params', c, p)
      end do
    end do

    do k = 1, 3
      layout_case = k
      r = kavu_cal_check_layout(checked(k), finding)
      call start('kavu_cal_check_layout', k); call i4(r); call emit()
    end do
  end subroutine calibration

  subroutine put_entry(e)
    type(kavu_cal_entry), intent(in) :: e
    call i4(e%index); call i2(e%start_year); call i2(e%start_day); call i4(e%start_msec)
    call i2(e%end_year); call i2(e%end_day); call i4(e%end_msec); call i2(e%entry_year)
    call i2(e%entry_day)
  end subroutine put_entry

end program cases

! A Fortran program built against an installed libkavu through its module.
program consumer
  use, intrinsic :: iso_c_binding, only: c_double
  use kavu
  implicit none
  character(len=:), allocatable :: msg, header
  character(len=32) :: buf
  integer :: y, m, d
  real(c_double) :: t

  call caldat(julday(2000, 1, 1), y, m, d)
  if (julday(2000, 1, 1) /= 2451545 .or. y /= 2000 .or. m /= 1 .or. d /= 1) then
    stop 'unexpected calendar result'
  end if
  t = tconv('utc:xyz', 51544.5_c_double, msg)
  if (t /= KAVU_FAIL_VALUE .or. msg /= 'output type should be utc | ut1 | tdt') then
    stop 'unexpected tconv result'
  end if
  ! The module it was built with and the library it loaded agree.
  write (buf, '(i0, ".", i0, ".", i0)') KAVU_VERSION_MAJOR, KAVU_VERSION_MINOR, KAVU_VERSION_PATCH
  header = trim(buf)
  if (header /= kavu_version()) then
    write (*, '(4a)') 'module ', header, ', library ', kavu_version()
    stop 1
  end if
  write (*, '(2a)') 'fortran consumer ok, libkavu ', kavu_version()
end program consumer
